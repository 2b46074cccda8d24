// MIME types by file extension: the type a storage opens a file with (a
// local file, an FTP download).
//
// The map is built on first use (thread-safe) from a general extension list
// and only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace zendry::mime {

// The type of extension `ext` (with its dot, lower case: ".jpg"), "" when
// the extension is not in the table. Safe from any thread.
std::string ContentType(std::string_view ext);

// The lower-cased extension of the last "/"-separated element of `key`,
// from its last "." on; "" when that element has no ".".
std::string Ext(std::string_view key);

}  // namespace zendry::mime
