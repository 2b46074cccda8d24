// The FTP address form:
//
//   "ftp://" [user [":" password] "@"] host [":" port] [path]
//
// Without user information (or with "@" first) the login is anonymous; user
// and password are percent-unescaped in user-information mode ("+" stays
// "+"), the path in path mode, so "@", ":" and "/" inside them are written
// %40, %3A and %2F. Pure; safe from any thread.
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

// Errors: the bare EINVAL when `u` does not begin with "ftp://"; the
// unescaping error (url::EscapeError) of the user, then of the password, then
// of the path. Error texts never hold the password.
ParseResult Parse(std::string_view u);

}  // namespace zendry::ftp
