// A shell glob matcher that reports malformed patterns, used to check ignore
// lines. "*" matches any run of bytes without "/", "?" one character (UTF-8)
// other than "/", "[...]" one character from a class of characters and ranges
// ("a-z"), negated by a leading "^". There is no escape character: a
// backslash is an ordinary byte.
//
// Malformed, reported as ErrBadPattern whatever the name: an unclosed "[", an
// empty class "[]", a range or class item missing its end ("[a-]", "[-a]"),
// and bytes inside a class that are not UTF-8.
//
// Pure functions; safe to call from several threads.
#pragma once

#include <string_view>

#include "base/errors/error.h"

namespace zendry::ignore {

// "syntax error in pattern". Compared by identity.
extern const Error ErrBadPattern;

struct GlobResult {
  bool matched = false;
  Error err;  // ErrBadPattern or none
};

// Whether the whole of `name` matches `pattern`.
GlobResult GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace zendry::ignore
