/*
 * Helpers built on OpenSSL and the standard clock: strong random bytes, optionally as hex, SHA-256
 * as hex, current time in two units, padding-tolerant URL-safe base64 decoding and bounded decimal
 * parsing.
 */
#include "vornad/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/base64/base64.h"

namespace zendry::vornad {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A count of zero returns an empty string without asking OpenSSL.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a strong random source neither contexts nor names are safe.
    std::fputs("vornad: no strong random source\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string raw = RandomBytes(n);
  std::string out;
  for (unsigned char c : raw) {
    // Each byte becomes two digits, high nibble first: 0xa7 gives "a7", so the result is 2n
    // characters.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 len comes back as 32, giving 64 hex digits.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowHundredNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

bool DecodeBase64Loose(std::string_view text, std::string* out) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return base64::UrlDecode(padded, out);
}

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  // Over 20 digits can never fit in a uint64_t; leading zeros are accepted, so "007" parses as 7.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // With max 255: v 25 and d 5 gives (250)/10 = 25, accepted as 255; d 6 gives 249/10 = 24,
    // rejected.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace zendry::vornad
