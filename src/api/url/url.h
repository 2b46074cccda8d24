// Percent-escaping of URL pieces: unescaping of paths, user information and
// query components (the FTP address parser and the HTTP layer use it), and the
// query-component escaping of HTML forms.
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::url {

// The unescaping mode.
using Encoding = int;
constexpr Encoding encodePath = 1;
constexpr Encoding encodeUserPassword = 2;
constexpr Encoding encodeQueryComponent = 3;

// The malformed piece of text found while unescaping. Its text is
// "invalid URL escape " followed by the piece in double quotes (quotes,
// backslashes, control characters and bytes that are not printable text are
// written with backslash escapes).
class EscapeError final : public ErrorObject {
 public:
  explicit EscapeError(std::string piece) : piece_(std::move(piece)) {}
  std::string Text() const override;
  const std::string& Piece() const { return piece_; }

 private:
  std::string piece_;
};

struct UnescapeResult {
  std::string text;  // empty when err is set
  Error err;         // an EscapeError, or none
};

// Decodes every "%" followed by two hex digits into the byte they name; a "+"
// becomes a space in mode encodeQueryComponent and stays "+" otherwise.
// A "%" not followed by two hex digits fails with an EscapeError holding the
// text from that "%" on, at most 3 bytes ("a%zz" -> "%zz", "%4" -> "%4").
UnescapeResult UnescapeEx(std::string_view s, Encoding mode);
// UnescapeEx(s, encodePath).
UnescapeResult Unescape(std::string_view s);

// Escapes `s` as a query component of an HTML form: letters, digits and
// "-", "_", ".", "~" stay, a space becomes "+", every other byte "%XX" with
// upper-case hex digits.
std::string QueryEscape(std::string_view s);

// True when `s` is valid UTF-8: no stray or truncated sequence, no overlong
// form, no surrogate, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);

// Go-style double-quoted form of `s` (used by EscapeError).
std::string Quote(std::string_view s);

}  // namespace zendry::url
