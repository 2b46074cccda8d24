// A loosely typed operand: the values that log lines and error chains are made
// of. Each has a default text form (numbers in decimal, texts unchanged,
// errors by their text, booleans as true or false), and the joining rules of
// the logger need to know whether an operand is a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/errors/error.h"

namespace zendry {

class Value {
 public:
  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}           // NOLINT(runtime/explicit)
  Value(std::string_view s) : v_(std::string(s)) {}     // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {} // NOLINT
  Value(bool b) : v_(b) {}                              // NOLINT
  Value(double d) : v_(d) {}                            // NOLINT
  Value(float d) : v_(static_cast<double>(d)) {}        // NOLINT
  Value(Error e) : v_(std::move(e)) {}                  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }

  // True for text operands: joining puts no space next to a text.
  bool IsText() const { return std::holds_alternative<std::string>(v_); }

  // The default text form.
  std::string String() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, Error> v_;
};

}  // namespace zendry
