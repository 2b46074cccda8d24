// Escaping of keys in change-log records, so that a key never holds the
// record's field separator (space) or line end. Five characters are written
// as a backslash and a letter: space \w, tab \t, line feed \n, carriage
// return \r, backslash \\. Every other byte is written unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::tab {

// The escaped form; a text with none of the five characters comes back as is.
std::string Escape(std::string_view text);

struct UnescapeResult {
  std::string text;
  Error err;
};
// The reverse of Escape. A backslash followed by anything but w, t, n, r or
// a backslash makes the text invalid: the bare EINVAL. A backslash that ends
// the text is taken as an ordinary character.
UnescapeResult Unescape(std::string_view text2);

}  // namespace zendry::tab
