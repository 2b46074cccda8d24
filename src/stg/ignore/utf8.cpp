/*
 * Decodes UTF-8 one character at a time, checking the lead byte, each continuation byte, overlong
 * forms, surrogates and the U+10FFFF limit. ValidUtf8 walks a string with DecodeRune and swaps
 * each rejected byte for the three-byte U+FFFD.
 */
#include "stg/ignore/utf8.h"

#include <cstdint>

namespace zendry::ignore {

char32_t DecodeRune(std::string_view s, size_t* len) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  // A sequence longer than what is left of `s` is truncated.
  if (s.size() < n) return kRuneError;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *len = n;
  return r;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = DecodeRune(s.substr(i), &len);
    // An encoded U+FFFD in the input decodes with len 3 and is copied as it stands.
    if (r == kRuneError && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace zendry::ignore
