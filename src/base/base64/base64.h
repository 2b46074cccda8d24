// URL-safe base64 (RFC 4648 section 5: "-" and "_" instead of "+" and "/"),
// with "=" filling the last group. Used for change-log file names, file
// identities, object names in URL paths and signatures.
#pragma once

#include <string>
#include <string_view>

namespace zendry::base64 {

std::string UrlEncode(std::string_view data);

// Decodes `text` into `*out`. Returns false (and leaves *out unspecified) for
// a character outside the alphabet, a wrong length or misplaced padding.
[[nodiscard]] bool UrlDecode(std::string_view text, std::string* out);

}  // namespace zendry::base64
