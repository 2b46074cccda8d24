// Forms: the key/values maps that address query texts decode into, their
// text form, and the escaping both directions use.
//
// Form text: pairs separated by "&" or ";" (empty pairs skipped), each split
// at its first "=" into key and value (no "=": the value is ""); in both "+"
// is a space and "%" with two hexadecimal digits is that byte.
//
// Pure functions; safe to call from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace zendry::formutil {

// Key -> its values, in the order in which they appeared.
using Form = std::map<std::string, std::vector<std::string>>;

struct ParseQueryResult {
  Form form;
  Error err;
};

// Reads form text. A pair whose key or value holds a "%" not followed by two
// hexadecimal digits is skipped and the rest is still read; err is then the
// first such error, `invalid URL escape "%zz"` (the "%" and at most the two
// bytes after it), and `form` holds the good pairs. Callers treat any error
// as failure.
ParseQueryResult ParseQuery(std::string_view text);

// Decodes one key or value: "+" is a space, "%XX" a byte. Returns false with
// the error text in *err for a bad escape.
bool QueryUnescape(std::string_view s, std::string* out, Error* err);

// Escapes one key or value: every byte but A-Z a-z 0-9 "-" "_" "." "~"
// becomes "%XX" (upper-case hexadecimal), a space becomes "+".
std::string QueryEscape(std::string_view s);

// The form as text: "key=value" pairs joined by "&", sorted by key, a key
// with several values written once per value in their order; keys and values
// escaped with QueryEscape. An empty form gives "".
std::string EncodeQuery(const Form& form);

}  // namespace zendry::formutil
