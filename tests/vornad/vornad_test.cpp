// Black-box tests of vornad: the real binary, spoken to over loopback HTTP
// the way the cloud client speaks to the service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "testutil/testutil.h"
#include "vornad_process.h"

namespace zendry::vornad_test {
namespace {

using Json = nlohmann::json;
// Block size of resumable uploads, 4 MiB. PutBlocks splits data at this size, and BlockVerdicts
// expects /mkblk to refuse one byte more.
constexpr uint32_t kBlock = 4194304;

// Signs `data` with HMAC-SHA1 under `key` and returns the URL-safe base64 of the raw digest, the
// form that tokens and Pexo headers carry.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base64::UrlEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Seconds since the Unix epoch by the system clock, the unit of a policy's deadline.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The policy JSON is encoded as URL-safe base64, and the sign is taken over that encoded text, not
// over the raw JSON; another `sk` or `ak` makes tokens the server must refuse.
std::string UpToken(const Json& policy, std::string_view sk = kSecretKey,
                    std::string_view ak = kAccessKey) {
  const std::string encoded = base64::UrlEncode(policy.dump());
  return std::string(ak) + ":" + Hmac(sk, encoded) + ":" + encoded;
}

// Sets scope and a deadline one hour ahead in `extra`, so tests can add fields such as exclusive
// or fsizeLimit and still get a token valid for the whole test.
std::string KeyToken(const std::string& scope, Json extra = Json::object()) {
  extra["scope"] = scope;
  extra["deadline"] = Now() + 3600;
  return UpToken(extra);
}

// The entry segment of management paths: the URL-safe base64 of "bucket:key".
std::string Entry(const std::string& bucket, const std::string& key) {
  return base64::UrlEncode(bucket + ":" + key);
}

// zlib CRC-32 of `s`, started from 0, the value compared with the server's crc32 fields.
uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Deterministic content that varies with `seed`: byte i is (i * 131 + seed) >> 3 cut to a char, so
// seed 1 gives 0 at i = 0 and 16 at i = 1.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// A missing `key` leaves out the key field, so the key must come from the token's scope; a missing
// `crc` leaves out crc32, and an empty `mime` leaves out the file part's Content-Type.
struct Form {
  std::string token;
  std::optional<std::string> key;
  std::string data;
  std::optional<uint32_t> crc;
  std::string mime;
};

// The multipart form of an upload, in the client's part order.
std::string FormBody(const Form& f, const std::string& boundary) {
  std::string b;
  // Writes one plain field; the file part is written by hand below because it also needs a
  // filename and may need a Content-Type.
  auto field = [&](const std::string& name, const std::string& value) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
  };
  field("token", f.token);
  if (f.key) field("key", *f.key);
  // The filename is the key when one is set and not empty, otherwise "filename".
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
       (f.key && !f.key->empty() ? *f.key : "filename") + "\"\r\n";
  if (!f.mime.empty()) b += "Content-Type: " + f.mime + "\r\n";
  b += "\r\n" + f.data + "\r\n";
  // crc32 comes after the file bytes in the stream.
  if (f.crc) field("crc32", std::to_string(*f.crc));
  b += "--" + boundary + "--\r\n";
  return b;
}

class Client {
 public:
  // The 30 second read timeout bounds each call, including the delayed replies in FaultDelay.
  explicit Client(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(30); }

  // Sends the form with chunked coding, as the client does.
  httplib::Result Upload(const Form& f) {
    const std::string boundary = "b0undary7f3a9c";
    // The provider lambda holds the body through a shared_ptr, so every copy of the lambda reads
    // the same string.
    auto body = std::make_shared<std::string>(FormBody(f, boundary));
    return http_.Post(
        "/", httplib::Headers{},
        [body](size_t offset, httplib::DataSink& sink) {
          // httplib passes the count of bytes already sent as `offset`; each call writes at most
          // 64 KiB from there and calls done() at the end, so a 300000-byte body goes out in five
          // pieces.
          if (offset < body->size()) {
            sink.write(body->data() + offset, std::min<size_t>(65536, body->size() - offset));
          } else {
            sink.done();
          }
          return true;
        },
        "multipart/form-data; boundary=" + boundary);
  }

  // A signed management call with an empty form body (or `body`).
  httplib::Result Manage(const std::string& path, const std::string& body = "",
                         const std::string& sk = kSecretKey) {
    const std::string type = "application/x-www-form-urlencoded";
    // The sign covers the path, a newline and the body, matching the text the server's SignedText
    // builds for a form post with no query.
    const std::string sign = Hmac(sk, path + "\n" + body);
    return http_.Post(path, httplib::Headers{{"Authorization", std::string("Pexo ") + kAccessKey + ":" + sign}},
                      body, type.c_str());
  }

  // Posts with exactly the given headers, so tests can send missing, foreign or wrong credentials.
  httplib::Result Raw(const std::string& path, const httplib::Headers& h, const std::string& body,
                      const std::string& type = "application/octet-stream") {
    return http_.Post(path, h, body, type.c_str());
  }

  // Sends a resumable upload call with "UpToken <token>" as its Authorization header.
  httplib::Result Block(const std::string& path, const std::string& token, const std::string& body) {
    return Raw(path, {{"Authorization", "UpToken " + token}}, body);
  }

 private:
  httplib::Client http_;
};

// Parses without exceptions: a body that is not JSON gives a discarded value, so the checks that
// follow fail instead of throwing. `r` must hold a reply.
Json Body(const httplib::Result& r) { return Json::parse(r->body, nullptr, false); }

// Uploads `data` in blocks of 4 MiB and chunks of `chunk` bytes; returns the
// ctx of each block.
std::vector<std::string> PutBlocks(Client& c, const std::string& token, const std::string& data,
                                   size_t chunk = 1 << 20) {
  std::vector<std::string> ctxs;
  // Each block opens with /mkblk, carrying the block size in the path and the first chunk as the
  // body; the reply's offset, ctx and host then drive /bput calls. For kBlock + 1 bytes in
  // 262144-byte chunks, block 0 takes one mkblk and 15 bputs, and block 1 a single one-byte mkblk.
  for (size_t base = 0; base < data.size(); base += kBlock) {
    const size_t size = std::min<size_t>(kBlock, data.size() - base);
    auto r = c.Block("/mkblk/" + std::to_string(size), token, data.substr(base, std::min(chunk, size)));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    // Any failure returns an empty vector, which the callers' size checks turn into a failed test.
    if (!r || r->status != 200) return {};
    Json j = Body(r);
    // A block that fits in its first chunk skips the loop, because its mkblk reply already stands
    // at the block's end.
    while (j["offset"].get<uint32_t>() < size) {
      const uint32_t off = j["offset"];
      const std::string piece = data.substr(base + off, std::min<size_t>(chunk, size - off));
      // The chunk goes to the "host" the reply named.
      httplib::Client next(j["host"].get<std::string>());
      r = next.Post("/bput/" + j["ctx"].get<std::string>() + "/" + std::to_string(off),
                    {{"Authorization", "UpToken " + token}}, piece, "application/octet-stream");
      EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
      if (!r || r->status != 200) return {};
      j = Body(r);
      // Each bput reply reports the CRC-32 of the chunk it just took, not of the block so far.
      EXPECT_EQ(j["crc32"].get<uint32_t>(), Crc(piece));
    }
    // Only the last reply's ctx is kept; it stands for the whole block in /mkfile.
    ctxs.push_back(j["ctx"]);
  }
  return ctxs;
}

// Comma-joins ctxs into a /mkfile body; an empty list gives "".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Reads through the "cat" subcommand straight from the data folder, not over HTTP, so it adds no
// request to the server's count. A non-zero exit gives "<exit N: stderr>", which checks match by
// its first seven characters.
std::string Cat(const Server& s, const std::string& bucket, const std::string& key) {
  const RunResult r = RunVornad({"cat", "--data", s.data(), bucket, key});
  return r.status == 0 ? r.out : "<exit " + std::to_string(r.status) + ": " + r.err + ">";
}

TEST(Vornad, FormUploadStoresAndReadsBack) {
  Server s;
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const std::string data = Pattern(300000, 1);
  auto r = c.Upload({KeyToken("photos:dir/a.jpg"), "dir/a.jpg", data, Crc(data), "image/jpeg"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(r->get_header_value("X-Reqid").empty());
  // A form upload is expected to carry two X-Log header lines.
  EXPECT_EQ(r->get_header_value_count("X-Log"), 2u);
  EXPECT_EQ(Body(r)["key"], "dir/a.jpg");
  EXPECT_EQ(Cat(s, "photos", "dir/a.jpg"), data);

  r = c.Manage("/stat/" + Entry("photos", "dir/a.jpg"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json st = Body(r);
  EXPECT_EQ(st["fsize"], 300000);
  EXPECT_EQ(st["mimeType"], "image/jpeg");
  // Uploading the same bytes under another key must give the hash that stat reports for the first
  // object.
  EXPECT_EQ(st["hash"], Body(c.Upload({KeyToken("photos:copy"), "copy", data, {}, ""}))["hash"])
      << "equal content, equal hash";
  // putTime counts 100-nanosecond units, so Now() * 10^7 converts seconds; the check accepts a
  // putTime up to an hour old.
  EXPECT_GT(st["putTime"].get<int64_t>(), Now() * 10000000 - 3600LL * 10000000);

  // An empty key and an empty file, no crc, no type.
  r = c.Upload({KeyToken("photos:"), "", "", {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // ls prints one line per object; the expected list puts the empty key first, then "copy", then
  // "dir/a.jpg".
  const RunResult ls = RunVornad({"ls", "--data", s.data(), "photos"});
  EXPECT_EQ(ls.status, 0);
  std::istringstream lines(ls.out);
  std::vector<std::string> got;
  // Cuts each line at the first tab at or after index 7, keeping the bucket, a tab and the key;
  // "photos\t" is seven characters long, so the empty key's line ends right there.
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(0, line.find('\t', 7)));
  EXPECT_EQ(got, (std::vector<std::string>{"photos\t", "photos\tcopy", "photos\tdir/a.jpg"}));
  EXPECT_EQ(Cat(s, "photos", ""), "");
}

TEST(Vornad, FormUploadVerdicts) {
  Server s;
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  // "taken" exists before the cases run, so the exclusive and bucket-scope cases meet an existing
  // key.
  ASSERT_EQ(c.Upload({KeyToken("b:taken"), "taken", "old", {}, ""})->status, 200);
  const int64_t past = Now() - 10;
  struct Case {
    const char* name;
    Form form;
    int code;
  };
  // The cases share one server and run in order: four bytes fail a limit of 3 but pass a limit of
  // 4, and a bucket-only scope may add a key but not overwrite one (614).
  const std::array cases = {
      Case{"wrong crc32", {KeyToken("b:k1"), "k1", "data", Crc("data") + 1, ""}, 406},
      Case{"bad signature", {UpToken({{"scope", "b:k1"}, {"deadline", Now() + 60}}, "other"), "k1", "d", {}, ""}, 401},
      Case{"unknown account", {UpToken({{"scope", "b:k1"}, {"deadline", Now() + 60}}, kSecretKey, "who"), "k1", "d", {}, ""}, 401},
      Case{"expired", {UpToken({{"scope", "b:k1"}, {"deadline", past}}), "k1", "d", {}, ""}, 401},
      Case{"no token", {"", "k1", "d", {}, ""}, 401},
      Case{"key outside scope", {KeyToken("b:k1"), "k2", "d", {}, ""}, 403},
      Case{"bucket outside scope", {KeyToken("b:k1"), "k1", "d", {}, ""}, 200},
      Case{"exclusive over existing", {KeyToken("b:taken", {{"exclusive", 1}}), "taken", "new", {}, ""}, 614},
      Case{"bucket scope over existing", {KeyToken("b"), "taken", "new", {}, ""}, 614},
      Case{"bucket scope, new key", {KeyToken("b"), "fresh", "new", {}, ""}, 200},
      Case{"over fsizeLimit", {KeyToken("b:big", {{"fsizeLimit", 3}}), "big", "four", {}, ""}, 413},
      Case{"at fsizeLimit", {KeyToken("b:big", {{"fsizeLimit", 4}}), "big", "four", {}, ""}, 200},
      Case{"key from the scope", {KeyToken("b:scoped"), std::nullopt, "s", {}, ""}, 200},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = c.Upload(t.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, t.code) << r->body;
    // Every refusal must still be a JSON body with a non-empty error.
    if (t.code != 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      EXPECT_FALSE(Body(r).value("error", "").empty()) << r->body;
    }
  }
  // "taken" keeps "old" after both 614 cases, k1 holds "d" from the accepted case, and k2, refused
  // with 403, does not exist.
  EXPECT_EQ(Cat(s, "b", "taken"), "old");
  EXPECT_EQ(Cat(s, "b", "k1"), "d");
  EXPECT_EQ(Cat(s, "b", "scoped"), "s");
  EXPECT_EQ(Cat(s, "b", "k2").substr(0, 7), "<exit 1");
  EXPECT_TRUE(std::filesystem::is_empty(s.data() + "/tmp")) << "refused uploads leave nothing";
}

// Percent-encodes every character except letters, digits, '-', '_' and '.', and adds the "op="
// prefix; "/stat/a" becomes "op=%2Fstat%2Fa".
std::string Op(const std::string& op) {
  std::string out;
  for (char ch : op) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.') {
      out.push_back(ch);
    } else {
      // Room for '%', two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
      out += buf;
    }
  }
  return "op=" + out;
}

TEST(Vornad, ManagementSignature) {
  Server s;
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const std::string path = "/stat/" + Entry("b", "none");
  EXPECT_EQ(c.Manage(path)->status, 612) << "a good signature reaches the operation";
  EXPECT_EQ(c.Manage(path, "", "wrong-secret")->status, 401);
  // No Authorization header at all, and an upload token in place of a Pexo sign, are both 401.
  EXPECT_EQ(c.Raw(path, {}, "", "application/x-www-form-urlencoded")->status, 401);
  EXPECT_EQ(c.Raw(path, {{"Authorization", "UpToken " + KeyToken("b")}}, "")->status, 401);
  // The signature covers a form body: the same sign with another body fails.
  const std::string op = Op("/delete/" + Entry("b", "x"));
  // The sign covers "/batch\n" plus the single op, but the body sent appends "&op=x", so the
  // server's text differs and it must answer 401.
  const std::string sign = Hmac(kSecretKey, "/batch\n" + op);
  auto r = c.Raw("/batch", {{"Authorization", std::string("Pexo ") + kAccessKey + ":" + sign}},
                 op + "&op=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(Body(r)["error"].get<std::string>().empty());
}

TEST(Vornad, ManagementOperations) {
  Server s;
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  ASSERT_EQ(c.Upload({KeyToken("b:a"), "a", "AAA", {}, "text/plain"})->status, 200);
  ASSERT_EQ(c.Upload({KeyToken("b:taken"), "taken", "T", {}, ""})->status, 200);
  struct Case {
    const char* name;
    std::string path;
    int code;
  };
  // The cases run in order on one server: after "move" takes a to dir/a3, "moved away" finds
  // nothing, and the first delete makes the second 612. Entries without a colon or not in base64
  // give 400, and unknown APIs 404.
  const std::array cases = {
      Case{"stat missing", "/stat/" + Entry("b", "nope"), 612},
      Case{"move missing", "/move/" + Entry("b", "nope") + "/" + Entry("b", "x"), 612},
      Case{"move onto existing", "/move/" + Entry("b", "a") + "/" + Entry("b", "taken"), 614},
      Case{"copy onto existing", "/copy/" + Entry("b", "a") + "/" + Entry("b", "taken"), 614},
      Case{"copy", "/copy/" + Entry("b", "a") + "/" + Entry("c", "a2"), 200},
      Case{"move", "/move/" + Entry("b", "a") + "/" + Entry("b", "dir/a3"), 200},
      Case{"moved away", "/stat/" + Entry("b", "a"), 612},
      Case{"delete", "/delete/" + Entry("b", "taken"), 200},
      Case{"delete again", "/delete/" + Entry("b", "taken"), 612},
      Case{"entry without colon", "/stat/" + base64::UrlEncode("nocolon"), 400},
      Case{"entry not base64", "/stat/a", 400},
      Case{"unknown API", "/list/" + Entry("b", "a"), 404},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = c.Manage(t.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, t.code) << r->body;
    // A successful single operation answers with an empty body.
    if (t.code == 200) {
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(Cat(s, "b", "dir/a3"), "AAA");
  EXPECT_EQ(Cat(s, "c", "a2"), "AAA");

  // A batch answers item by item; 298 when any item failed.
  const std::string body = Op("/stat/" + Entry("b", "dir/a3")) + "&" +
                           Op("/delete/" + Entry("b", "nope")) + "&" +
                           Op("/copy/" + Entry("c", "a2") + "/" + Entry("c", "a4"));
  // The middle item deletes a missing key; the batch still runs the copy after it and answers 298
  // as a whole.
  auto r = c.Manage("/batch", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 298) << r->body;
  const Json items = Body(r);
  ASSERT_EQ(items.size(), 3u) << r->body;
  EXPECT_EQ(items[0]["code"], 200);
  EXPECT_EQ(items[0]["data"]["fsize"], 3);
  EXPECT_EQ(items[0]["data"]["mimeType"], "text/plain");
  EXPECT_EQ(items[1]["code"], 612);
  EXPECT_FALSE(items[1]["error"].get<std::string>().empty());
  EXPECT_EQ(items[2]["code"], 200);
  EXPECT_EQ(Cat(s, "c", "a4"), "AAA");
  // A batch whose every item succeeds answers 200, and an item with no data carries only its code.
  r = c.Manage("/batch", Op("/delete/" + Entry("c", "a4")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(r), Json::parse(R"([{"code":200}])"));
  // A batch with no ops is 400.
  EXPECT_EQ(c.Manage("/batch", "")->status, 400);
}

TEST(Vornad, BlocksRoundTrip) {
  Server s;
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const std::string token = KeyToken("b:big");
  // One byte over a block, so the file spans two blocks, the second only one byte long.
  const std::string data = Pattern(kBlock + 1, 7);
  const std::vector<std::string> ctxs = PutBlocks(c, token, data, 262144);
  ASSERT_EQ(ctxs.size(), 2u);
  // Options follow the size as name/value path segments, with every value in URL-safe base64.
  const std::string path = "/mkfile/" + std::to_string(data.size()) + "/mimeType/" +
                           base64::UrlEncode("video/mp4") + "/key/" + base64::UrlEncode("big") +
                           "/x:user/" + base64::UrlEncode("v");
  // The key "other" lies outside the scope b:big, so mkfile answers 403.
  EXPECT_EQ(c.Block("/mkfile/" + std::to_string(data.size()) + "/key/" + base64::UrlEncode("other"),
                    token, Join(ctxs))->status, 403);
  EXPECT_EQ(c.Block(path, token, ctxs[1] + "," + ctxs[0])->status, 400) << "blocks out of order";
  auto r = c.Block(path, token, Join(ctxs));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["key"], "big");
  EXPECT_EQ(Cat(s, "b", "big"), data);
  r = c.Manage("/stat/" + Entry("b", "big"));
  EXPECT_EQ(Body(r)["mimeType"], "video/mp4");
  EXPECT_EQ(c.Block(path, token, Join(ctxs))->status, 701) << "joined blocks are used up";

  // An exclusive policy keeps the existing object.
  const std::string exclusive = KeyToken("b:big", {{"exclusive", 1}});
  // "tiny" fits in one mkblk and needs no bput.
  const std::vector<std::string> small = PutBlocks(c, exclusive, "tiny");
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(c.Block("/mkfile/4/key/" + base64::UrlEncode("big"), exclusive, small[0])->status, 614);
  EXPECT_EQ(Cat(s, "b", "big"), data);

  // An empty file joins no blocks.
  r = c.Block("/mkfile/0/key/" + base64::UrlEncode("empty"), KeyToken("b:empty"), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Cat(s, "b", "empty"), "");
}

TEST(Vornad, BlockVerdicts) {
  Server s;
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const std::string token = KeyToken("b:k");
  // Opens a 100-byte block with 10 bytes, so the ctx stands at offset 10.
  auto r = c.Block("/mkblk/100", token, "0123456789");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string ctx = Body(r)["ctx"];
  std::string forged = ctx;
  // Changes one character of the ctx at index 10 to get a ctx the server must reject with 701.
  forged[10] = forged[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    std::string body;
    int code;
  };
  // 91 bytes at offset 10 would end at 101, past the 100-byte block. "good" runs last and still
  // works at offset 10, so no refused case advanced the ctx.
  const std::array cases = {
      Case{"forged ctx", "/bput/" + forged + "/10", token, "x", 701},
      Case{"made-up ctx", "/bput/AAAA/10", token, "x", 701},
      Case{"offset not the ctx's", "/bput/" + ctx + "/11", token, "x", 400},
      Case{"chunk past the block", "/bput/" + ctx + "/10", token, std::string(91, 'x'), 400},
      Case{"no token", "/bput/" + ctx + "/10", "", "x", 401},
      Case{"expired token", "/bput/" + ctx + "/10", UpToken({{"scope", "b"}, {"deadline", Now() - 1}}), "x", 401},
      Case{"block too big", "/mkblk/4194305", token, "x", 400},
      Case{"block size zero", "/mkblk/0", token, "", 400},
      Case{"good", "/bput/" + ctx + "/10", token, "x", 200},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // An empty token sends no Authorization header at all.
    r = t.token.empty() ? c.Raw(t.path, {}, t.body) : c.Block(t.path, t.token, t.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, t.code) << r->body;
  }
}

TEST(Vornad, FaultFailEvery) {
  // With --fail-every 3, every third request answers 503, so requests 3, 6 and 9 fail; the other
  // deletes of a missing key answer 612.
  Server s({"--fail-every", "3"});
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  std::vector<int> codes;
  for (int i = 0; i < 6; ++i) codes.push_back(c.Manage("/delete/" + Entry("b", "x"))->status);
  EXPECT_EQ(codes, (std::vector<int>{612, 612, 503, 612, 612, 503}));
  // A failed request does nothing.
  ASSERT_EQ(c.Upload({KeyToken("b:k"), "k", "v", {}, ""})->status, 200);  // 7
  ASSERT_EQ(c.Upload({KeyToken("b:k2"), "k2", "v", {}, ""})->status, 200);  // 8
  ASSERT_EQ(c.Upload({KeyToken("b:k3"), "k3", "v", {}, ""})->status, 503);  // 9
  // Request 9, the k3 upload, failed, so no k3 exists.
  EXPECT_EQ(Cat(s, "b", "k3").substr(0, 7), "<exit 1");
}

TEST(Vornad, FaultBput701AndBadCrc) {
  // --bput-701 2 refuses the second bput and stores nothing; --bad-crc 3 stores the third bput but
  // reports a wrong crc32. The 40-byte block goes in four 10-byte pieces.
  Server s({"--bput-701", "2", "--bad-crc", "3"});
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const std::string token = KeyToken("b:k");
  Json j = Body(c.Block("/mkblk/40", token, "aaaaaaaaaa"));
  const std::string put1 = "/bput/" + j["ctx"].get<std::string>() + "/10";
  auto r = c.Block(put1, token, "bbbbbbbbbb");  // bput 1
  ASSERT_EQ(r->status, 200);
  j = Body(r);
  const std::string put2 = "/bput/" + j["ctx"].get<std::string>() + "/20";
  r = c.Block(put2, token, "cccccccccc");  // bput 2: 701, nothing stored
  EXPECT_EQ(r->status, 701);
  EXPECT_EQ(Body(r)["error"].get<std::string>().substr(0, 11), "invalid ctx");
  // Retrying the same ctx and offset is the third bput.
  r = c.Block(put2, token, "cccccccccc");  // bput 3: stored, wrong crc
  ASSERT_EQ(r->status, 200);
  j = Body(r);
  EXPECT_NE(j["crc32"].get<uint32_t>(), Crc("cccccccccc"));
  EXPECT_EQ(j["offset"], 30);
  r = c.Block("/bput/" + j["ctx"].get<std::string>() + "/30", token, "dddddddddd");  // bput 4
  ASSERT_EQ(r->status, 200);
  j = Body(r);
  EXPECT_EQ(j["crc32"].get<uint32_t>(), Crc("dddddddddd"));
  r = c.Block("/mkfile/40/key/" + base64::UrlEncode("k"), token, j["ctx"].get<std::string>());
  ASSERT_EQ(r->status, 200) << r->body;
  // All four pieces sit in order, so the refused bput left no bytes behind and the bad crc existed
  // only in the reply.
  EXPECT_EQ(Cat(s, "b", "k"), "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd");
}

TEST(Vornad, FaultDropLosesTheReplyNotTheOperation) {
  // --drop 2,4,5 cuts the replies of requests 2, 4 and 5 while the operations still run; Cat reads
  // the folder directly and does not count as a request.
  Server s({"--drop", "2,4,5"});
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  ASSERT_EQ(c.Upload({KeyToken("b:one"), "one", "1", {}, ""})->status, 200);
  auto r = c.Upload({KeyToken("b:two"), "two", "2", {}, ""});
  EXPECT_FALSE(r) << "the reply was cut: " << (r ? r->body : "");
  // The object "two" exists even though the client got no reply.
  EXPECT_EQ(Cat(s, "b", "two"), "2");
  r = c.Manage("/copy/" + Entry("b", "two") + "/" + Entry("b", "three"));  // 3: the client reconnects
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = c.Manage("/delete/" + Entry("b", "two"));  // 4: an empty reply is cut too
  EXPECT_FALSE(r) << r->status;
  EXPECT_EQ(Cat(s, "b", "two").substr(0, 7), "<exit 1");
  r = c.Manage("/stat/" + Entry("b", "two"));  // 5: and an error reply
  EXPECT_FALSE(r) << r->status;
}

TEST(Vornad, FaultDelay) {
  // --delay 300 holds each reply for at least 300 ms; steady_clock measures elapsed time
  // regardless of changes to the wall clock.
  Server s({"--delay", "300"});
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Manage("/stat/" + Entry("b", "x"))->status, 612);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST(Vornad, UnsafeNamesStayInsideTheDataFolder) {
  testutil::TempDir dir;
  // The data folder is a child of a temporary folder, so any file written beside it shows up in
  // the top-level listing below.
  Server s({}, dir.Sub("data"));
  ASSERT_TRUE(s.ok());
  Client c(s.port());
  const std::array keys = {"../../outside", "/etc/passwd", "a/../../b", "..", "x\\y"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // The bucket ".." and each key, with "..", an absolute path or a backslash, store the key's
    // own text as content and must read back under the same bucket and key.
    auto r = c.Upload({KeyToken(std::string("..:") + key), key, key, {}, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Cat(s, "..", key), key);
  }
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"data"});
  size_t files = 0;
  // Every regular file under the data folder is counted, and none may have ".." in its name; five
  // keys make 2 + 2 * 5 = 12 files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Sub("data"))) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string name = e.path().filename();
    EXPECT_EQ(name.find(".."), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 2 + 2 * keys.size())
      << "lock, the secret of the blocks, and metadata and content of each object";
}

TEST(Vornad, CommandLine) {
  testutil::TempDir dir;
  const RunResult help = RunVornad({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--port-file"), std::string::npos);
  // Usage errors exit with 2: no keys, an access key without a secret, a missing keys file, an
  // unknown flag, or --drop 0.
  EXPECT_EQ(RunVornad({"--data", dir.Sub("d")}).status, 2) << "no keys";
  EXPECT_EQ(RunVornad({"--data", dir.Sub("d"), "--access-key", "a"}).status, 2);
  EXPECT_EQ(RunVornad({"--data", dir.Sub("d"), "--keys-file", dir.Sub("missing")}).status, 2);
  EXPECT_EQ(RunVornad({"--bogus"}).status, 2);
  EXPECT_EQ(RunVornad({"--data", dir.Sub("d"), "--access-key", "a", "--secret-key", "s", "--drop", "0"}).status, 2);
  // Runtime errors exit with 1, such as cat of an object that does not exist.
  const RunResult missing = RunVornad({"cat", "--data", dir.Sub("d"), "b", "k"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such object"), std::string::npos);

  // Keys from a file, the port in a file, one server per data folder.
  testutil::WriteFile(dir.Sub("keys"), std::string("# test\n") + kAccessKey + " " + kSecretKey + "\n");
  Server s({"--port-file", dir.Sub("port"), "--keys-file", dir.Sub("keys")}, dir.Sub("d"));
  ASSERT_TRUE(s.ok());
  // The port file holds the port number and a newline.
  EXPECT_EQ(testutil::ReadFile(dir.Sub("port")), std::to_string(s.port()) + "\n");
  // A second server on the same data folder exits with 1 and says the folder is in use.
  const RunResult second = RunVornad({"--data", dir.Sub("d"), "--keys-file", dir.Sub("keys")});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("in use"), std::string::npos);
  EXPECT_EQ(s.Stop(), 0) << "SIGTERM ends serving cleanly";
}

}  // namespace
}  // namespace zendry::vornad_test
