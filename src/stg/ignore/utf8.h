// UTF-8 decoding shared by the glob check, the line trimming and the
// matching of the ignore rules.
#pragma once

#include <string>
#include <string_view>

namespace zendry::ignore {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at the front of `s` (not empty); *len is its byte
// count. An invalid, overlong or truncated sequence gives kRuneError with
// *len 1.
char32_t DecodeRune(std::string_view s, size_t* len);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// so that a regular expression sees one character per such byte.
std::string ValidUtf8(std::string_view s);

}  // namespace zendry::ignore
