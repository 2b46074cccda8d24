// Conversion of one text into one typed value: the numbers, booleans and
// texts that settings records are made of. Used by formutil to fill a
// record's fields from a form, one value per field (or per list element).
//
// Number errors carry the conversion, the quoted input and the reason:
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999": value out of range
// (ParseUint, ParseFloat and ParseBool likewise). Every conversion stores its
// value even when it fails: 0 (false) for malformed text, the nearest
// representable value for a number out of range.
//
// No shared state; safe to call from several threads on different targets.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/error.h"

namespace zendry::strconv {

// 1, t, T, TRUE, true, True give true; 0, f, F, FALSE, false, False give false.
struct BoolResult {
  bool value = false;
  Error err;
};
BoolResult ParseBool(std::string_view s);

// Base 10 with an optional "+" or "-", fitting `bits` (8 to 64) signed bits.
struct IntResult {
  int64_t value = 0;
  Error err;
};
IntResult ParseInt(std::string_view s, int bits);

// Base 10 without a sign, fitting `bits` (8 to 64) unsigned bits.
struct UintResult {
  uint64_t value = 0;
  Error err;
};
UintResult ParseUint(std::string_view s, int bits);

// Decimal floating point ("1.5", "-2e10", "inf", "nan") rounded to `bits`
// (32 or 64) bits of precision.
struct FloatResult {
  double value = 0;
  Error err;
};
FloatResult ParseFloat(std::string_view s, int bits);

// A record that decodes itself from one text.
template <typename T>
concept SelfParsing = requires(T& t, std::string_view s) {
  { t.ParseValue(s) } -> std::convertible_to<Error>;
};

// Optional values: a field that may refer to a value of another kind.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Target = T;
};
template <typename T>
struct IsOptional<std::unique_ptr<T>> : std::true_type {
  using Target = T;
};

// The byte string: filled with the bytes of the text.
using Bytes = std::vector<uint8_t>;

// Converts `str` into *v by the kind of T:
//   bool                      ParseBool
//   signed integers           ParseInt at the type's width (int is 32 bits)
//   unsigned integers         ParseUint at the type's width (uintptr_t 64)
//   float, double             ParseFloat at 32 / 64 bits
//   std::string               the text unchanged
//   Bytes                     the bytes of the text
//   std::optional<U>,         a new U is made and the field set to it, then
//   std::unique_ptr<U>          converted by these same rules
//   a record with             its own ParseValue(str), called in place; its
//     ParseValue(text)          error is the result
//   anything else             the bare EINVAL error, *v untouched
template <typename T>
Error ParseValue(T* v, std::string_view str) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    BoolResult r = ParseBool(str);
    *v = r.value;
    return r.err;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    IntResult r = ParseInt(str, std::numeric_limits<U>::digits + 1);
    *v = static_cast<U>(r.value);
    return r.err;
  } else if constexpr (std::is_integral_v<U>) {
    UintResult r = ParseUint(str, std::numeric_limits<U>::digits);
    *v = static_cast<U>(r.value);
    return r.err;
  } else if constexpr (std::is_floating_point_v<U>) {
    FloatResult r = ParseFloat(str, sizeof(U) == sizeof(float) ? 32 : 64);
    *v = static_cast<U>(r.value);
    return r.err;
  } else if constexpr (std::is_same_v<U, std::string>) {
    v->assign(str);
    return {};
  } else if constexpr (std::is_same_v<U, Bytes>) {
    v->assign(str.begin(), str.end());
    return {};
  } else if constexpr (IsOptional<U>::value) {
    using Target = typename IsOptional<U>::Target;
    if constexpr (std::is_same_v<U, std::optional<Target>>) {
      v->emplace();
    } else {
      *v = std::make_unique<Target>();
    }
    return ParseValue(&**v, str);
  } else if constexpr (SelfParsing<U>) {
    return v->ParseValue(str);
  } else {
    return Error::Sys(EINVAL);
  }
}

}  // namespace zendry::strconv
