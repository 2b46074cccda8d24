#include "stg/local/winname.h"

#include <array>
#include <cstdint>

namespace zendry::local {
namespace {

// Marks a byte that does not start a valid UTF-8 sequence: above every
// code point, so it never equals one.
constexpr char32_t kBadByte = 0x110000;

// The code point at the front of `s` and its length in bytes; an invalid
// sequence gives kBadByte + its first byte, length 1.
char32_t decode(std::string_view s, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int n = 0;
  char32_t cp = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 1, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 2, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 3, cp = b0 & 0x07;
  } else {
    return kBadByte + b0;
  }
  if (s.size() <= static_cast<size_t>(n)) return kBadByte + b0;
  for (int i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return kBadByte + b0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr std::array<char32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return kBadByte + b0;
  *len = static_cast<size_t>(n) + 1;
  return cp;
}

// The upper-case form Windows compares names by, for the scripts named in
// the header; other code points unchanged.
char32_t upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c >= 0xe0 && c <= 0xfe && c != 0xf7) return c - 0x20;  // Latin-1
  if (c == 0xff) return 0x178;
  // Latin Extended-A: upper and lower in pairs, the upper one even in these
  // ranges and odd in the others.
  // The dotless and the dotted I have no partner there.
  if (c == 0x130 || c == 0x131) return c;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14a && c <= 0x177)) return c & ~char32_t{1};
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) return (c & 1) ? c : c - 1;
  if (c >= 0x3b1 && c <= 0x3c9) return c == 0x3c2 ? 0x3a3 : c - 0x20;  // Greek, final sigma
  if (c == 0x3ac) return 0x386;
  if (c >= 0x3ad && c <= 0x3af) return c - 0x25;
  if (c == 0x3cc) return 0x38c;
  if (c == 0x3cd || c == 0x3ce) return c - 0x3f;
  if (c >= 0x430 && c <= 0x44f) return c - 0x20;  // Cyrillic
  if (c >= 0x450 && c <= 0x45f) return c - 0x50;
  return c;
}

// True when `base` (the part before the first dot, trailing spaces taken
// off) names a device.
bool isDeviceName(std::string_view base) {
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up;
  for (const char c : base) {
    up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  const std::string_view digit = std::string_view(up).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscript digits one, two and three count as digits here too.
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

}  // namespace

std::string WindowsRefuses(std::string_view element) {
  static constexpr std::string_view kReserved = "<>:\"|?*\\";
  size_t units = 0;
  for (size_t i = 0; i < element.size();) {
    const char c = element[i];
    if (kReserved.find(c) != std::string_view::npos) {
      return std::string("holds the character '") + c + "'";
    }
    if (c > 0 && c < 0x20) return "holds a control character";
    size_t len = 0;
    const char32_t cp = decode(element.substr(i), &len);
    if (cp >= kBadByte) return "is not valid UTF-8";
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  if (units > 255) return "is longer than 255 UTF-16 units";
  if (!element.empty() && element.back() == '.') return "ends with a dot";
  if (!element.empty() && element.back() == ' ') return "ends with a space";
  if (isDeviceName(element.substr(0, element.find('.')))) return "is a reserved device name";
  return "";
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    if (upper(decode(a.substr(i), &la)) != upper(decode(b.substr(j), &lb))) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace zendry::local
