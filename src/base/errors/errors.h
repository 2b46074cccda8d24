// Error chains. A failing step wraps the error that came up from below with
// its own step text and arguments and keeps a link to it:
//
//   return errors::Info(err, "sync.Run: src.ListAll failed")->Detail(err);
//
// and the top of a thread logs the whole chain once:
//
//   errors::Info(err, "travix.Run failed")->Detail(err)->Warn();
//
// which writes, from the top link down to the root cause:
//
//   travix.Run failed:
//    ==> T ~ travix.Run failed
//    ==> T ~ sync.Run: src.ListAll failed
//    ==> T
//
// A chain is built by one thread and only read afterwards; it may then be
// handed between threads.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/source_location.h"
#include "base/value/value.h"

namespace zendry::errors {

// An error that can describe its own chain (ErrorInfo, the cloud client's
// reply errors).
class ErrorDetailer {
 public:
  virtual ~ErrorDetailer() = default;
  virtual std::string ErrorDetail() const = 0;
};

// One link of a chain. Its text is the root cause's text.
class ErrorInfo final : public ErrorObject,
                        public ErrorDetailer,
                        public std::enable_shared_from_this<ErrorInfo> {
 public:
  ErrorInfo(Error err, std::vector<Value> cmd) : Err(std::move(err)), Cmd(std::move(cmd)) {}

  Error Err;               // the root cause, never itself an ErrorInfo
  Error Why;               // the next link down, or none
  std::vector<Value> Cmd;  // the failing step and its arguments

  std::string Text() const override { return Err.Text(); }
  int Code() const override { return Err.Code(); }

  // Sets Why to `err` and returns this link.
  std::shared_ptr<ErrorInfo> Detail(Error err);

  // " ==> <root> ~ <cmd...>\n" followed by the description of Why.
  std::string ErrorDetail() const override;
  // The first Cmd element when it is a text, cut before its first space
  // (a space at position 0 or 1 does not cut); false when there is none.
  std::pair<std::string, bool> Method() const;
  // ErrorDetail(), with "<method> failed:\n" in front when Method() has one.
  std::string LogMessage() const;

  // Write LogMessage() to the process-wide logger; the header names the
  // caller's source position. Each returns this link.
  std::shared_ptr<ErrorInfo> Warn(SourceLocation loc = SourceLocation::current());
  std::shared_ptr<ErrorInfo> LogWarn(std::string_view reqId,
                                     SourceLocation loc = SourceLocation::current());
  std::shared_ptr<ErrorInfo> LogError(std::string_view reqId,
                                      SourceLocation loc = SourceLocation::current());
  std::shared_ptr<ErrorInfo> Log(int level, std::string_view reqId,
                                 SourceLocation loc = SourceLocation::current());
};

// A plain error whose text is `msg`; a distinct error on every call.
inline Error New(std::string msg) { return Error::New(std::move(msg)); }

// A new link with Cmd = the operands and Why = none. Its Err is `err`, or
// err's own Err when `err` is already a link, so Err is always the root.
std::shared_ptr<ErrorInfo> InfoList(const Error& err, std::vector<Value> cmd);
template <typename... Args>
std::shared_ptr<ErrorInfo> Info(const Error& err, const Args&... cmd) {
  return InfoList(err, std::vector<Value>{Value(cmd)...});
}

// ErrorDetail() of an error that has it, else " ==> " and its text.
std::string Detail(const Error& err);

}  // namespace zendry::errors
