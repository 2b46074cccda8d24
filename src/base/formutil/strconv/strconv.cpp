#include "base/formutil/strconv/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zendry::strconv {
namespace {

// The input as a double-quoted text with quotes, backslashes and control
// bytes escaped, as the error texts show it.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::New("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": invalid syntax");
}

Error RangeError(std::string_view fn, std::string_view s) {
  return Error::New("strconv." + std::string(fn) + ": parsing " + Quote(s) +
                    ": value out of range");
}

// Reads decimal digits into *n; false on an empty or non-digit text. Sets
// *overflow when the number does not fit 64 unsigned bits.
bool ReadDigits(std::string_view s, uint64_t* n, bool* overflow) {
  if (s.empty()) return false;
  *n = 0;
  *overflow = false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (*n > (UINT64_MAX - d) / 10) {
      *overflow = true;
      *n = UINT64_MAX;
    } else if (!*overflow) {
      *n = *n * 10 + d;
    }
  }
  return true;
}

}  // namespace

BoolResult ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return {true, {}};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return {false, {}};
  }
  return {false, SyntaxError("ParseBool", s)};
}

UintResult ParseUint(std::string_view s, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool overflow = false;
  if (!ReadDigits(s, &n, &overflow)) return {0, SyntaxError("ParseUint", s)};
  if (overflow || n > max) return {max, RangeError("ParseUint", s)};
  return {n, {}};
}

IntResult ParseInt(std::string_view s, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  bool overflow = false;
  if (!ReadDigits(digits, &n, &overflow)) return {0, SyntaxError("ParseInt", s)};
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|; max is cutoff - 1
  if (!negative && (overflow || n >= cutoff)) {
    return {static_cast<int64_t>(cutoff - 1), RangeError("ParseInt", s)};
  }
  if (negative && (overflow || n > cutoff)) {
    return {-static_cast<int64_t>(cutoff - 1) - 1, RangeError("ParseInt", s)};
  }
  // n - 1 fits even when n is |min|.
  if (negative) return {n == 0 ? 0 : -static_cast<int64_t>(n - 1) - 1, {}};
  return {static_cast<int64_t>(n), {}};
}

FloatResult ParseFloat(std::string_view s, int bits) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes neither a sign of "+" nor leading white space; the sign
  // is handled here and anything else that is not part of a number fails.
  if (body.empty() || body[0] == '+' || body[0] == '-') return {0, SyntaxError("ParseFloat", s)};
  double value = 0;
  std::from_chars_result res;
  if (bits == 32) {
    float f = 0;
    res = std::from_chars(body.data(), body.data() + body.size(), f);
    value = f;
  } else {
    res = std::from_chars(body.data(), body.data() + body.size(), value);
  }
  if (res.ptr != body.data() + body.size() ||
      (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return {0, SyntaxError("ParseFloat", s)};
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives the infinity of its sign; too small rounds to zero,
    // which is no error. strtod tells the two apart (the text is known to be
    // a well-formed number by now).
    const std::string copy(body);
    const double rough = bits == 32 ? std::strtof(copy.c_str(), nullptr)
                                    : std::strtod(copy.c_str(), nullptr);
    if (std::fabs(rough) < 1) return {negative ? -rough : rough, {}};
    const double inf = std::numeric_limits<double>::infinity();
    return {negative ? -inf : inf, RangeError("ParseFloat", s)};
  }
  return {negative ? -value : value, {}};
}

}  // namespace zendry::strconv
