/*
 * Builds and prints error chains. InfoList makes a link whose Err is the root cause, and
 * ErrorInfo::Detail hangs the next link below it as Why. ErrorDetail walks down through Why, one
 * line per link, until it reaches an error that cannot describe itself. LogMessage adds the method
 * header, and Log hands the result to the process-wide logger.
 */
#include "base/errors/errors.h"

#include "base/log/log.h"

namespace zendry::errors {

std::shared_ptr<ErrorInfo> InfoList(const Error& err, std::vector<Value> cmd) {
  Error root = err;
  // Only one level is unwrapped, because a link's Err already holds the root.
  if (const auto* link = err.As<ErrorInfo>()) root = link->Err;
  return std::make_shared<ErrorInfo>(std::move(root), std::move(cmd));
}

std::string Detail(const Error& err) {
  if (const auto* d = dynamic_cast<const ErrorDetailer*>(err.Get())) return d->ErrorDetail();
  return " ==> " + err.Text();
}

std::shared_ptr<ErrorInfo> ErrorInfo::Detail(Error err) {
  Why = std::move(err);
  return shared_from_this();
}

std::string ErrorInfo::ErrorDetail() const {
  // With an empty Cmd the line still ends in " ~ ", as in " ==> m ~ \n".
  std::string out = " ==> " + Err.Text() + " ~ ";
  for (size_t i = 0; i < Cmd.size(); ++i) {
    if (i > 0) out += ' ';
    out += Cmd[i].String();
  }
  out += '\n';
  // Going through the free Detail lets a Why that is not a link end the walk with its bare text
  // and no trailing newline.
  if (Why) out += errors::Detail(Why);
  return out;
}

std::pair<std::string, bool> ErrorInfo::Method() const {
  if (Cmd.empty() || !Cmd[0].IsText()) return {"", false};
  std::string text = Cmd[0].String();
  const size_t space = text.find(' ');
  // For "ab c" the cut gives "ab", while "a b" and " ab" stay whole.
  if (space != std::string::npos && space >= 2) text.resize(space);
  return {text, true};
}

std::string ErrorInfo::LogMessage() const {
  auto [method, ok] = Method();
  if (ok) return method + " failed:\n" + ErrorDetail();
  return ErrorDetail();
}

std::shared_ptr<ErrorInfo> ErrorInfo::Warn(SourceLocation loc) {
  return Log(log::LevelWarn, "", loc);
}

std::shared_ptr<ErrorInfo> ErrorInfo::LogWarn(std::string_view reqId, SourceLocation loc) {
  return Log(log::LevelWarn, reqId, loc);
}

std::shared_ptr<ErrorInfo> ErrorInfo::LogError(std::string_view reqId, SourceLocation loc) {
  return Log(log::LevelError, reqId, loc);
}

std::shared_ptr<ErrorInfo> ErrorInfo::Log(int level, std::string_view reqId,
                                          SourceLocation loc) {
  (void)log::Std().Output(reqId, level, loc, LogMessage());  // nowhere to report a failed log write
  return shared_from_this();
}

}  // namespace zendry::errors
