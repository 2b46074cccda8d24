// Account keys and the two ways a request to the server is authorised:
// management calls carry "Authorization: Pexo <AccessKey>:<sign>", an
// HMAC-SHA1 under the account's secret key of the request's path (query
// included) and, for form bodies, the body; uploads carry an upload token
// "<AccessKey>:<sign>:<encodedPolicy>" whose sign is the HMAC-SHA1 of the
// encoded policy. Secrets never appear in a verdict's text.
//
// A Keyring is filled before the server starts and only read afterwards, so
// it may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vornad/verdict.h"

namespace zendry::vornad {

// Raw 20-byte HMAC-SHA1 of `data` under `key`.
std::string HmacSha1(std::string_view key, std::string_view data);
// Compares in time independent of where the texts differ.
bool SecureEqual(std::string_view a, std::string_view b);

class Keyring {
 public:
  // Adds or replaces an account. An empty access or secret key is refused
  // (returns false).
  bool Add(std::string access_key, std::string secret_key);
  bool Empty() const { return keys_.empty(); }
  // The secret key of `access_key`, or nullptr when the account is unknown.
  const std::string* Secret(std::string_view access_key) const;

  // Reads "ACCESS_KEY SECRET_KEY" lines; blank lines and lines starting
  // with "#" are skipped. Returns an error text, empty on success.
  std::string LoadFile(const std::string& path);

 private:
  std::map<std::string, std::string, std::less<>> keys_;
};

// The members of an upload policy the server acts on.
struct UpPolicy {
  std::string access_key;
  std::string bucket;
  std::string key;       // the key named by the scope; meaningful when has_key
  bool has_key = false;  // scope was "bucket:key" rather than "bucket"
  uint64_t deadline = 0;
  bool exclusive = false;
  int64_t fsize_limit = 0;  // 0: no limit
  std::string end_user;
};

// Checks an upload token: known access key, a signature that matches, a
// policy that decodes with a scope and a deadline, and a deadline not before
// `now` (Unix seconds). 401 with a short reason on any failure.
Verdict CheckUpToken(const Keyring& keys, std::string_view token, int64_t now, UpPolicy* out);

// Checks that an upload of `bucket`/`key` is inside the token's scope
// (403 when not).
Verdict CheckScope(const UpPolicy& policy, std::string_view bucket, std::string_view key);

// The text a management request is signed over: the percent-decoded path,
// then "?" and the raw query when the target has one, then "\n", then the
// body when `content_type` is exactly "application/x-www-form-urlencoded".
// Returns false for a target whose path holds a malformed escape.
bool SignedText(std::string_view target, std::string_view content_type, std::string_view body,
                std::string* out);

// Checks the "Authorization" header of a management request (401 when it is
// missing, malformed, names an unknown account or does not match).
Verdict CheckRequestSign(const Keyring& keys, std::string_view authorization,
                         std::string_view target, std::string_view content_type,
                         std::string_view body);

// Percent-decodes a URL path ("+" stays). Returns false on a malformed escape.
bool UnescapePath(std::string_view in, std::string* out);

}  // namespace zendry::vornad
