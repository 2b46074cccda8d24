// The FTP address form:
//
//   "ftp://" [user [":" password] "@"] host [":" port] [path]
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

struct ParseResult {
  std::string user;
  std::string pass;
  std::string host;  // host and port; ":21" added when there is no ":"
  std::string path;  // "/" when the address has none; not cleaned
  Error err;
};

// Errors: the bare EINVAL when `u` does not begin with "ftp://"; EINVAL with
// a text when the user information holds an unescaped "@" or ";", when an
// "@" follows the first "/" without one before it (the sign of an unescaped
// "/" in a user name or password), or when the host or port is not one; an
// error for a malformed escape in the user, then the password; the
// unescaping error (url::EscapeError) of the path. Error texts never hold
// the user name nor the password, nor any piece of them.
ParseResult Parse(std::string_view u);

}  // namespace zendry::ftp
