/*
 * Exercises the two ways auth.h authorises requests, checked against a fixed clock. Token builds
 * upload tokens the way a client would: the policy JSON is URL-safe base64 encoded, signed with
 * HmacSha1 under the secret key, and joined to the access key with colons. Table-driven cases then
 * run CheckUpToken, CheckScope, SignedText and CheckRequestSign and compare only the status code
 * or the output text. A last test writes key files to a temporary folder and checks how
 * Keyring::LoadFile reads them.
 */
#include "vornad/auth.h"

#include <gtest/gtest.h>

#include <array>

#include "base/base64/base64.h"

namespace zendry::vornad {
namespace {

// The fixed "now" passed to CheckUpToken. Deadlines of 1700000001 and 1699999999 fall one second
// after and one second before it.
constexpr int64_t kNow = 1700000000;

// The sign covers the encoded policy, not the JSON text, so a change to either part of the token
// breaks the match.
std::string Token(std::string_view ak, std::string_view sk, std::string_view policy_json) {
  const std::string encoded = base64::UrlEncode(policy_json);
  return std::string(ak) + ":" + base64::UrlEncode(HmacSha1(sk, encoded)) + ":" + encoded;
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
Keyring Keys() {
  Keyring k;
  EXPECT_TRUE(k.Add("ak", "sk"));
  // A token for "a:b" reads "a:b:<sign>:<policy>". The "colon in access key" case passes only if
  // CheckUpToken takes the sign and the policy from the last two colons and leaves the rest as the
  // access key.
  EXPECT_TRUE(k.Add("a:b", "sk2"));  // an access key may hold a colon
  return k;
}

TEST(HmacSha1, KnownVector) {
  // RFC 2202, test case 2.
  EXPECT_EQ(base64::UrlEncode(HmacSha1("Jefe", "what do ya want for nothing?")),
            base64::UrlEncode(std::string(
                "\xef\xfc\xdf\x6a\xe5\xeb\x2f\xa2\xd2\x74\x16\xd5\xf1\x84\xdf\x9c\x25\x9a\x7c\x79",
                20)));
}

TEST(CheckUpToken, Verdicts) {
  const Keyring keys = Keys();
  const std::string ok = R"({"scope":"b:k","deadline":1700000001})";
  struct Case {
    const char* name;
    std::string token;
    int code;
  };
  const std::string good = Token("ak", "sk", ok);
  std::string tampered = good;
  // Index 3 is the first character of the signature, just after "ak:". Switching between 'A' and
  // 'B' always changes that character, whatever it was.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  // "deadline now is still good" fixes the boundary: a deadline equal to `now` is accepted, and
  // only an earlier one is refused.
  const std::array cases = {
      Case{"good", good, 200},
      Case{"colon in access key", Token("a:b", "sk2", ok), 200},
      Case{"wrong secret", Token("ak", "other", ok), 401},
      Case{"unknown access key", Token("nobody", "sk", ok), 401},
      Case{"tampered signature", tampered, 401},
      Case{"expired", Token("ak", "sk", R"({"scope":"b:k","deadline":1699999999})"), 401},
      Case{"deadline now is still good", Token("ak", "sk", R"({"scope":"b","deadline":1700000000})"), 200},
      Case{"no deadline", Token("ak", "sk", R"({"scope":"b:k"})"), 401},
      Case{"no scope", Token("ak", "sk", R"({"deadline":1700000001})"), 401},
      Case{"empty bucket", Token("ak", "sk", R"({"scope":":k","deadline":1700000001})"), 401},
      Case{"policy not JSON", Token("ak", "sk", "scope=b"), 401},
      Case{"no colons", "garbage", 401},
      Case{"empty", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpPolicy p;
    EXPECT_EQ(CheckUpToken(keys, c.token, kNow, &p).code, c.code);
  }
}

TEST(CheckUpToken, PolicyMembers) {
  const Keyring keys = Keys();
  UpPolicy p;
  // "exclusive":1 is a number, not true, and the test expects it to set `exclusive`.
  ASSERT_TRUE(CheckUpToken(keys,
                           Token("ak", "sk",
                                 R"({"scope":"b:dir/a:b","deadline":1700000001,"exclusive":1,)"
                                 R"("fsizeLimit":10,"endUser":"u1"})"),
                           kNow, &p)
                  .ok());
  EXPECT_EQ(p.bucket, "b");
  EXPECT_TRUE(p.has_key);
  EXPECT_EQ(p.key, "dir/a:b");  // only the first colon separates the bucket
  EXPECT_TRUE(p.exclusive);
  EXPECT_EQ(p.fsize_limit, 10);
  EXPECT_EQ(p.end_user, "u1");
  // The same `p` is reused. has_key and exclusive come back false, so each check rewrites these
  // members rather than keeping the earlier token's values.
  ASSERT_TRUE(CheckUpToken(keys, Token("ak", "sk", R"({"scope":"b","deadline":1700000001})"), kNow, &p).ok());
  EXPECT_FALSE(p.has_key);
  EXPECT_FALSE(p.exclusive);
}

TEST(CheckScope, BucketAndKey) {
  UpPolicy key_scope;
  key_scope.bucket = "b";
  key_scope.key = "k";
  key_scope.has_key = true;
  UpPolicy bucket_scope;
  bucket_scope.bucket = "b";
  EXPECT_TRUE(CheckScope(key_scope, "b", "k").ok());
  EXPECT_EQ(CheckScope(key_scope, "b", "k2").code, 403);
  EXPECT_EQ(CheckScope(key_scope, "c", "k").code, 403);
  EXPECT_TRUE(CheckScope(bucket_scope, "b", "anything").ok());
  EXPECT_EQ(CheckScope(bucket_scope, "c", "anything").code, 403);
}

TEST(SignedText, Forms) {
  struct Case {
    const char* name;
    const char* target;
    const char* type;
    const char* body;
    const char* want;
  };
  // In "path only", the "\n" is present even with an empty body. In "query kept raw", the path's
  // %2F becomes "/" but the query's %2F stays as sent.
  const std::array cases = {
      Case{"path only", "/stat/x", "application/x-www-form-urlencoded", "", "/stat/x\n"},
      Case{"query kept raw", "/a%2Fb?x=%2F&y", "", "", "/a/b?x=%2F&y\n"},
      Case{"form body signed", "/batch", "application/x-www-form-urlencoded", "op=x", "/batch\nop=x"},
      Case{"json body not signed", "/batch", "application/json", "op=x", "/batch\n"},
      Case{"type with parameters not signed", "/batch",
           "application/x-www-form-urlencoded; charset=utf-8", "op=x", "/batch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(SignedText(c.target, c.type, c.body, &out));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // "%zz" has digits that are not hex. "%4" ends before its second digit.
  EXPECT_FALSE(SignedText("/a%zz", "", "", &out));
  EXPECT_FALSE(SignedText("/a%4", "", "", &out));
}

TEST(CheckRequestSign, Verdicts) {
  const Keyring keys = Keys();
  const std::string type = "application/x-www-form-urlencoded";
  // The expected text is path, "\n", then the form body, with the signature joined to the access
  // key by a colon after the "Pexo " word.
  const std::string good = "Pexo ak:" + base64::UrlEncode(HmacSha1("sk", "/batch\nop=a"));
  EXPECT_TRUE(CheckRequestSign(keys, good, "/batch", type, "op=a").ok());
  EXPECT_EQ(CheckRequestSign(keys, good, "/batch", type, "op=b").code, 401) << "body is signed";
  EXPECT_EQ(CheckRequestSign(keys, good, "/batch2", type, "op=a").code, 401) << "path is signed";
  EXPECT_EQ(CheckRequestSign(keys, "", "/batch", type, "op=a").code, 401);
  // Right account and layout, but the wrong scheme word, so it fails before any signature is
  // checked.
  EXPECT_EQ(CheckRequestSign(keys, "UpToken ak:x", "/batch", type, "op=a").code, 401);
  EXPECT_EQ(CheckRequestSign(keys, "Pexo nobody:x", "/batch", type, "op=a").code, 401);
  const std::string other = "Pexo ak:" + base64::UrlEncode(HmacSha1("wrong", "/batch\nop=a"));
  EXPECT_EQ(CheckRequestSign(keys, other, "/batch", type, "op=a").code, 401);
}

TEST(Keyring, LoadFile) {
  const std::string path = ::testing::TempDir() + "/vornad-keys";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    // One comment line, one blank line, then a line with leading spaces, a tab separator and
    // trailing spaces. All of this must load.
    std::fputs("# accounts\n\nak1 sk1\n  ak2\tsk2  \n", f);
    std::fclose(f);
  }
  Keyring k;
  EXPECT_EQ(k.LoadFile(path), "");
  ASSERT_NE(k.Secret("ak1"), nullptr);
  EXPECT_EQ(*k.Secret("ak1"), "sk1");
  ASSERT_NE(k.Secret("ak2"), nullptr);
  EXPECT_EQ(*k.Secret("ak2"), "sk2");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    // A line with only an access key is an error, not a skipped line.
    std::fputs("ak1\n", f);
    std::fclose(f);
  }
  Keyring bad;
  EXPECT_NE(bad.LoadFile(path), "");
  // A file that does not exist gives an error text too.
  EXPECT_NE(bad.LoadFile(path + ".missing"), "");
}

}  // namespace
}  // namespace zendry::vornad
