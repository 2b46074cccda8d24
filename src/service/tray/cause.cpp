#include "service/tray/cause.h"

#include <cerrno>

#include "api/rpc/rpc.h"
#include "base/errors/errors.h"
#include "stg/ftp/client.h"

namespace zendry::tray {

namespace {

// The error at the root of a chain (the error itself when it is no chain).
Error rootOf(const Error& err) {
  if (const auto* link = err.As<errors::ErrorInfo>()) return link->Err;
  return err;
}

// The name a root system error carries in its context ("open /a/b: ..."):
// what follows the verb. Empty when there is no context.
std::string contextName(const Error& root) {
  const std::string text = root.Text();
  const std::string tail = ": " + Error::Sys(root.Code()).Text();
  if (root.Code() == 0 || text.size() <= tail.size() || !text.ends_with(tail)) return {};
  const std::string context = text.substr(0, text.size() - tail.size());
  const size_t blank = context.find(' ');
  return blank == std::string::npos ? context : context.substr(blank + 1);
}

// The first text argument of the deepest step of a chain that has one
// (errors::Info(err, "read", path): the path).
std::string stepName(const Error& err) {
  std::string name;
  for (const auto* link = err.As<errors::ErrorInfo>(); link != nullptr; link = link->Why.As<errors::ErrorInfo>()) {
    if (link->Cmd.size() > 1 && link->Cmd[1].IsText() && !link->Cmd[1].String().empty()) {
      name = link->Cmd[1].String();
    }
  }
  return name;
}

std::string named(const char* words, std::string_view name) {
  return name.empty() ? std::string(words) : std::string(words) + ": " + std::string(name);
}

enum class Kind { kNone, kUnreachable, kDiskFull, kDenied, kKeys, kServer };

// System errors by kind. Windows' codes are mapped to these at the file
// layer and the socket layer, so both trays see the same.
struct CodeKind {
  int code;
  Kind kind;
};
constexpr CodeKind kCodes[] = {
    {ECONNREFUSED, Kind::kUnreachable}, {ECONNRESET, Kind::kUnreachable}, {ECONNABORTED, Kind::kUnreachable},
    {EHOSTUNREACH, Kind::kUnreachable}, {ENETUNREACH, Kind::kUnreachable}, {ETIMEDOUT, Kind::kUnreachable},
    {EPIPE, Kind::kUnreachable},        {ENOSPC, Kind::kDiskFull},         {EACCES, Kind::kDenied},
    {EPERM, Kind::kDenied},             {EROFS, Kind::kDenied},
};

Kind kindOfCode(int code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.kind;
  }
  return Kind::kNone;
}

Kind kindOfReply(int status) {
  if (status == 401) return Kind::kKeys;
  if (status == 403) return Kind::kDenied;
  if (status >= 500 && status <= 599) return Kind::kServer;
  return Kind::kNone;
}

Kind kindOfFtp(int reply) {
  switch (reply) {
    case 421:  // the server closes the connection
      return Kind::kUnreachable;
    case 452:  // insufficient storage
    case 552:  // storage allocation exceeded
      return Kind::kDiskFull;
    case 530:  // not logged in
      return Kind::kKeys;
    default:
      return Kind::kNone;
  }
}

std::string wordsOf(Kind kind, const std::string& deniedName) {
  switch (kind) {
    case Kind::kUnreachable: return "cannot reach the server";
    case Kind::kDiskFull: return "disk full";
    case Kind::kKeys: return "the server refused the account";
    case Kind::kServer: return "server error";
    case Kind::kDenied: return named("permission denied", deniedName);
    case Kind::kNone: break;
  }
  return {};
}

}  // namespace

std::string Cause(const Error& err, std::string_view name) {
  if (!err) return {};
  const Error root = rootOf(err);
  Kind kind = kindOfCode(root.Code());
  if (kind == Kind::kNone) {
    if (const rpc::ErrorInfo* reply = rpc::AsErrorInfo(err)) kind = kindOfReply(reply->Code);
  }
  if (kind == Kind::kNone) {
    if (const auto* reply = root.As<ftp::ReplyError>()) kind = kindOfFtp(reply->ReplyCode());
  }
  std::string deniedName(name);
  if (kind == Kind::kDenied && deniedName.empty()) {
    deniedName = contextName(root);
    if (deniedName.empty()) deniedName = stepName(err);
  }
  return wordsOf(kind, deniedName);
}

std::string CauseOfText(std::string_view text) {
  for (const auto& c : kCodes) {
    const std::string message = Error::Sys(c.code).Text();
    const size_t at = text.find(message);
    if (at == std::string_view::npos) continue;
    std::string deniedName;
    if (c.kind == Kind::kDenied) {
      // "<step>: <verb> <name>: <message>": the name before the message.
      std::string_view before = text.substr(0, at);
      if (before.ends_with(": ")) before.remove_suffix(2);
      const size_t sep = before.rfind(": ");
      std::string_view context = sep == std::string_view::npos ? before : before.substr(sep + 2);
      const size_t blank = context.find(' ');
      if (blank != std::string_view::npos) context.remove_prefix(blank + 1);
      deniedName = std::string(context);
    }
    return wordsOf(c.kind, deniedName);
  }
  return {};
}

}  // namespace zendry::tray
