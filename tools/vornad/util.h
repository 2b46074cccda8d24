// Small helpers shared by the server's parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zendry::vornad {

// `n` random bytes from the system's strong source, as lower-case hex.
std::string RandomHex(size_t n);
// `n` random bytes from the system's strong source.
std::string RandomBytes(size_t n);
// Lower-case hex of SHA-256(data).
std::string Sha256Hex(std::string_view data);
// Current time in Unix seconds / in 100-nanosecond units since 1970.
int64_t NowSeconds();
int64_t NowHundredNanos();
// Decodes URL-safe base64, with or without its "=" padding.
bool DecodeBase64Loose(std::string_view text, std::string* out);
// Parses a whole text as a decimal number without sign; false on anything
// else or when it exceeds `max`.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out);

}  // namespace zendry::vornad
