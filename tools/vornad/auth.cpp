/*
 * Checks the two kinds of credentials the server accepts: upload tokens of the form
 * "ak:sign:encodedPolicy", and "Pexo ak:sign" Authorization headers on management calls. A Keyring
 * maps access keys to secret keys and is filled by Add or from a keys file. Both checks look up
 * the secret there, recompute an HMAC-SHA1 sign, encode it as URL-safe base64 and compare it with
 * SecureEqual. CheckUpToken then decodes and validates the policy into an UpPolicy, which
 * CheckScope tests against the bucket and key that a request names. Every failure comes back as a
 * Verdict that holds an HTTP code and a message.
 */
#include "vornad/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sstream>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/env/env.h"

namespace zendry::vornad {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kSignScheme = "Pexo ";

// Returns the value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips spaces, tabs and carriage returns from both ends, so keys files with CRLF line ends still
// parse; input that is all blanks gives "".
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Returns the raw digest bytes without encoding; callers encode them as URL-safe base64 before
// comparing them with a sign.
std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ; a length mismatch returns false
// before any bytes are compared.
bool SecureEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty access key or secret is refused; a repeated access key replaces the earlier secret.
bool Keyring::Add(std::string access_key, std::string secret_key) {
  if (access_key.empty() || secret_key.empty()) return false;
  keys_[std::move(access_key)] = std::move(secret_key);
  return true;
}

const std::string* Keyring::Secret(std::string_view access_key) const {
  const auto it = keys_.find(access_key);
  return it == keys_.end() ? nullptr : &it->second;
}

// Returns "" on success, otherwise a message naming the path or the path and line number; keys
// from lines before a bad line stay in the keyring.
std::string Keyring::LoadFile(const std::string& path) {
  // A keys file is a few lines; the limit keeps a wrong path (a device, a
  // huge file) from filling memory.
  constexpr size_t kMaxKeysFile = 1 << 20;
  std::string text;
  if (env::ReadFile(*env::Env::Default(), path, kMaxKeysFile, &text)) {
    return "cannot read the keys file " + path;
  }
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The access key runs up to the first space or tab, and the trimmed rest must be a single
    // word, so "ak sk extra" and a lone "ak" are both refused.
    const auto sp = t.find_first_of(" \t");
    const std::string ak = t.substr(0, sp);
    const std::string sk = sp == std::string::npos ? "" : Trim(std::string_view(t).substr(sp));
    if (sk.empty() || sk.find_first_of(" \t") != std::string::npos || !Add(ak, sk)) {
      return path + ":" + std::to_string(n) + ": want \"ACCESS_KEY SECRET_KEY\"";
    }
  }
  return "";
}

// Decodes %XX escapes and copies every other character unchanged, '+' included; "%2F" becomes "/".
// A '%' followed by fewer than two characters, as in "a%2", or by a non-hex digit fails.
bool UnescapePath(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]);
    const int lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

Verdict CheckUpToken(const Keyring& keys, std::string_view token, int64_t now, UpPolicy* out) {
  // AccessKey ":" sign ":" encodedPolicy; neither the sign nor the encoded
  // policy holds a ":", so the access key is everything before the last two.
  const auto c2 = token.rfind(':');
  if (c2 == std::string_view::npos || c2 == 0) return Verdict::Fail(401, "bad token");
  // For example, "a:b:sig:pol" yields the access key "a:b". A token that starts with its last
  // colon was refused just above, so c2 - 1 cannot underflow.
  const auto c1 = token.rfind(':', c2 - 1);
  if (c1 == std::string_view::npos) return Verdict::Fail(401, "bad token");
  const std::string_view ak = token.substr(0, c1);
  const std::string_view sign = token.substr(c1 + 1, c2 - c1 - 1);
  const std::string_view encoded = token.substr(c2 + 1);
  const std::string* secret = keys.Secret(ak);
  if (secret == nullptr) return Verdict::Fail(401, "bad token: unknown access key");
  // The sign is checked before the policy is decoded, so a policy that was not signed is never
  // parsed.
  if (!SecureEqual(sign, base64::UrlEncode(HmacSha1(*secret, encoded)))) {
    return Verdict::Fail(401, "bad token: signature mismatch");
  }
  std::string text;
  if (!base64::UrlDecode(encoded, &text)) return Verdict::Fail(401, "bad token: policy not base64");
  const auto policy = nlohmann::json::parse(text, nullptr, false);
  if (!policy.is_object()) return Verdict::Fail(401, "bad token: policy not a JSON object");
  const auto scope = policy.find("scope");
  const auto deadline = policy.find("deadline");
  if (scope == policy.end() || !scope->is_string() || scope->get_ref<const std::string&>().empty()) {
    return Verdict::Fail(401, "bad token: no scope");
  }
  // The deadline must be a non-negative JSON integer; negative or fractional numbers are refused.
  if (deadline == policy.end() || !deadline->is_number_unsigned()) {
    return Verdict::Fail(401, "bad token: no deadline");
  }
  UpPolicy p;
  p.access_key = std::string(ak);
  const std::string& s = scope->get_ref<const std::string&>();
  // The scope splits at its first colon: "b" gives a bucket and no key, "b:" gives the empty key,
  // and "b:k:x" gives the key "k:x".
  const auto colon = s.find(':');
  p.bucket = s.substr(0, colon);
  if (colon != std::string::npos) {
    p.has_key = true;
    p.key = s.substr(colon + 1);
  }
  if (p.bucket.empty()) return Verdict::Fail(401, "bad token: no bucket in scope");
  p.deadline = deadline->get<uint64_t>();
  // A deadline equal to `now` still passes.
  if (static_cast<int64_t>(p.deadline) < now) return Verdict::Fail(401, "token out of date");
  if (auto it = policy.find("exclusive"); it != policy.end()) {
    if (!it->is_number_integer()) return Verdict::Fail(401, "bad token: bad exclusive");
    p.exclusive = it->get<int64_t>() != 0;
  }
  if (auto it = policy.find("fsizeLimit"); it != policy.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0) {
      return Verdict::Fail(401, "bad token: bad fsizeLimit");
    }
    p.fsize_limit = it->get<int64_t>();
  }
  // An endUser that is not a string is ignored rather than refused.
  if (auto it = policy.find("endUser"); it != policy.end() && it->is_string()) {
    p.end_user = it->get<std::string>();
  }
  *out = std::move(p);
  return Verdict::Ok();
}

// The key is compared only when the token's scope named one, so a bucket-only scope matches any
// key in that bucket.
Verdict CheckScope(const UpPolicy& policy, std::string_view bucket, std::string_view key) {
  if (bucket != policy.bucket) return Verdict::Fail(403, "bucket outside the token's scope");
  if (policy.has_key && key != policy.key) return Verdict::Fail(403, "key outside the token's scope");
  return Verdict::Ok();
}

// The path is unescaped, while the query is kept raw and the body is added only for form posts;
// "/stat/a%3Db?x=1" with any other type gives "/stat/a=b?x=1\n".
bool SignedText(std::string_view target, std::string_view content_type, std::string_view body,
                std::string* out) {
  const auto q = target.find('?');
  if (!UnescapePath(target.substr(0, q), out)) return false;
  if (q != std::string_view::npos) {
    out->append(target.substr(q));  // "?" and the raw query
  }
  out->push_back('\n');
  if (content_type == kFormType) out->append(body);
  return true;
}

Verdict CheckRequestSign(const Keyring& keys, std::string_view authorization,
                         std::string_view target, std::string_view content_type,
                         std::string_view body) {
  if (authorization.empty()) return Verdict::Fail(401, "no Authorization header");
  if (authorization.substr(0, kSignScheme.size()) != kSignScheme) {
    return Verdict::Fail(401, "bad Authorization header");
  }
  const std::string_view cred = authorization.substr(kSignScheme.size());
  // The access key is everything before the last colon of the credentials.
  const auto colon = cred.rfind(':');
  if (colon == std::string_view::npos) return Verdict::Fail(401, "bad Authorization header");
  const std::string* secret = keys.Secret(cred.substr(0, colon));
  if (secret == nullptr) return Verdict::Fail(401, "bad token: unknown access key");
  std::string text;
  // A bad escape yields 400, and only once the access key is known; an unknown key has already
  // returned 401.
  if (!SignedText(target, content_type, body, &text)) return Verdict::Fail(400, "bad URL escape");
  if (!SecureEqual(cred.substr(colon + 1), base64::UrlEncode(HmacSha1(*secret, text)))) {
    return Verdict::Fail(401, "bad token: signature mismatch");
  }
  return Verdict::Ok();
}

}  // namespace zendry::vornad
