/*
 * Implements the error values: an Error holds a shared ErrorObject, either plain text from New or
 * a system code with optional context from Sys and Errno. Two Errors are equal when they share one
 * object, or when both are bare system errors with the same code.
 */
#include "base/errors/error.h"

#include "base/port/port.h"

#include <cerrno>
#include <cstring>

namespace zendry {
namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  const std::string text_;
};

std::string SysMessage(int code) { return port::ErrnoText(code); }

class SysError final : public ErrorObject {
 public:
  SysError(int code, std::string context) : code_(code), context_(std::move(context)) {}
  std::string Text() const override {
    std::string msg = SysMessage(code_);
    return context_.empty() ? msg : context_ + ": " + msg;
  }
  int Code() const override { return code_; }
  // Only a system error without context compares by code, so Sys(ENOENT) equals another
  // Sys(ENOENT) but not Sys(ENOENT, "open").
  bool ComparesByCode() const override { return context_.empty(); }

 private:
  const int code_;
  const std::string context_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text)));
}

Error Error::Sys(int code) { return Error(std::make_shared<SysError>(code, std::string())); }

Error Error::Sys(int code, std::string_view context) {
  return Error(std::make_shared<SysError>(code, std::string(context)));
}

Error Error::Errno() { return Sys(errno); }

Error Error::Errno(std::string_view context) {
  // errno is saved before the context string is built, because that allocation could change errno.
  const int code = errno;
  return Sys(code, context);
}

bool operator==(const Error& a, const Error& b) {
  if (a.obj_ == b.obj_) return true;
  if (!a.obj_ || !b.obj_) return false;
  return a.obj_->ComparesByCode() && b.obj_->ComparesByCode() &&
         a.obj_->Code() == b.obj_->Code();
}

}  // namespace zendry
