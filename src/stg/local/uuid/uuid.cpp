/*
 * Builds identities from a shared counter and random bytes. Make bumps the atomic counter, writes
 * its low 16 bits into the first two bytes and fills the rest with OpenSSL's RAND_bytes. Gen
 * encodes Make's result as URL-safe base64.
 */
#include "stg/local/uuid/uuid.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/base64/base64.h"

namespace zendry::uuid {
namespace {

uint32_t startValue() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Truncated to 32 bits, and only the low 16 bits ever reach an identity.
  return static_cast<uint32_t>(ms);
}

std::atomic<uint32_t> g_incVal{startValue()};

}  // namespace

MakeResult Make(int n) {
  if (n < 12) return {"", Error::Sys(EINVAL)};
  std::string b(static_cast<size_t>(n), '\0');
  // fetch_add returns the old value, so the +1 gives the value after the increment; each
  // concurrent caller gets its own value.
  const uint32_t v = g_incVal.fetch_add(1, std::memory_order_relaxed) + 1;
  b[0] = static_cast<char>(v & 0xff);
  b[1] = static_cast<char>((v >> 8) & 0xff);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()) + 2, n - 2) != 1) {
    return {"", Error::New("uuid.Make: random source failed")};
  }
  return {std::move(b), {}};
}

GenResult Gen(int n) {
  MakeResult m = Make(n);
  if (m.err) return {"", m.err};
  return {base64::UrlEncode(m.bytes), {}};
}

}  // namespace zendry::uuid
