// The FTP address form:
//
//   ("ftp://" | "ftps://") [user [":" password] "@"] host [":" port] [path]
//       ["?" option "=" value *("&" option "=" value)]
//
// Options: mode=passive (the default) or mode=active (the server connects to
// us for each transfer: PORT/EPRT); tls=explicit (an ftp:// address that
// asks for TLS with AUTH TLS before logging in). "ftps://" is TLS from the
// first byte (port 990 when none is given). An unknown option or value is
// an error, so that a misspelt one never goes unnoticed.
//
// Without user information (or with "@" first) the login is anonymous; user
// and password are percent-unescaped in user-information mode ("+" stays
// "+"), the path in path mode, so "@", ":", "/" and ";" inside them are
// written %40, %3A, %2F and %3B (an "@" in the path too). Pure; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::ftp {

enum class Tls {
  kNone,      // plain FTP
  kExplicit,  // AUTH TLS on the plain connection, before USER
  kImplicit,  // TLS from the connection's first byte ("ftps://")
};

struct ParseResult {
  std::string user;
  std::string pass;
  std::string host;  // host and port; ":21" added when there is no ":"
  std::string path;  // "/" when the address has none; not cleaned
  bool active = false;  // mode=active
  Tls tls = Tls::kNone;
  Error err;
};

// Errors: the bare EINVAL when `u` does not begin with "ftp://" or
// "ftps://"; EINVAL naming an unknown option or value; EINVAL with
// a text when the user information holds an unescaped "@" or ";", when an
// "@" follows the first "/" without one before it (the sign of an unescaped
// "/" in a user name or password), or when the host or port is not one; an
// error for a malformed escape in the user, then the password; the
// unescaping error (url::EscapeError) of the path. Error texts never hold
// the user name nor the password, nor any piece of them.
ParseResult Parse(std::string_view u);

}  // namespace zendry::ftp
