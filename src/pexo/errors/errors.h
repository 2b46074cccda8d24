// The error registry: turns an error text back into the shared error value
// that carries it, so that code which only has a message (for example one
// read back from a report) can still compare it with the system's sentinels.
//
// The table is built on first use, after every static sentinel exists, and is
// only read afterwards; New is safe to call from several threads.
#pragma once

#include <string>
#include <unordered_map>

#include "base/errors/error.h"

namespace zendry::pexo::errors {

// A block or chunk whose checksum does not match its data.
extern const Error ErrUnmatchedChecksum;  // "unmatched checksum"

// The registered errors by their texts: the stream errors of base/io (EOF,
// unexpected EOF, short write, short buffer, closed pipe),
// ErrUnmatchedChecksum, and the bare system errors EACCES, EEXIST, ENOENT,
// EINVAL, ENOTDIR, ENFILE, EIO and ENOSPC under their strerror texts.
const std::unordered_map<std::string, Error>& g_errtbl();

// The registered error whose text is exactly `text` (the very same value on
// every call), or else a new plain error with that text (distinct each call).
Error New(const std::string& text);

}  // namespace zendry::pexo::errors
