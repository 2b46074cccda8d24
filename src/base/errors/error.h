// The error value of the whole system. Every operation that can fail returns
// an Error; a default-constructed Error means success. An Error is a cheap,
// copyable handle to an immutable error object shared between copies.
//
// Equality:
//  - two "no error" values are equal;
//  - bare system errors (Error::Sys(code)) are equal when their codes are, so
//    an ENOENT passed up from any call equals every other bare ENOENT;
//  - every other error (plain texts, system errors with a context, chains) is
//    equal only to copies of itself: sentinels compare by identity.
//
// Safe to copy and read from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zendry {

// The object behind an Error. Implementations are immutable once shared.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string Text() const = 0;
  // The system error code (errno) this error carries, 0 when none.
  virtual int Code() const { return 0; }
  // True when equality is by Code() rather than by identity.
  virtual bool ComparesByCode() const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> obj) : obj_(std::move(obj)) {}
  // Any shared error object converts: `return errors::Info(err, ...)->Detail(err);`
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<ErrorObject, T>>>
  Error(std::shared_ptr<T> obj) : obj_(std::move(obj)) {}  // NOLINT(runtime/explicit)

  // A plain error with the given text; every call makes a distinct error.
  static Error New(std::string text);
  // The bare system error `code` (an errno value), text as strerror gives it.
  static Error Sys(int code);
  // The system error `code` with a context in front of its text
  // ("open /a/b: No such file or directory"). It keeps Code() but is not
  // equal to the bare Sys(code): callers test Code() when they need to.
  static Error Sys(int code, std::string_view context);
  // Sys(errno) / Sys(errno, context), read at the moment of the call.
  static Error Errno();
  static Error Errno(std::string_view context);

  explicit operator bool() const { return obj_ != nullptr; }
  // The error's text; empty for no error.
  std::string Text() const { return obj_ ? obj_->Text() : std::string(); }
  // The system error code carried, 0 for none or a non-system error.
  int Code() const { return obj_ ? obj_->Code() : 0; }
  const ErrorObject* Get() const { return obj_.get(); }
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(obj_.get());
  }

  friend bool operator==(const Error& a, const Error& b);
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }

 private:
  std::shared_ptr<const ErrorObject> obj_;
};

}  // namespace zendry
