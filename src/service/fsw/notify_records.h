// The records Windows writes into a directory-change notification buffer
// (FILE_NOTIFY_INFORMATION), decoded into events. Kept apart from the
// watcher's system calls so that the decoding, where the byte-level faults
// would be, is tested on every platform.
//
// A record, little-endian: offset 0, 4 bytes, the distance in bytes to the
// next record (0 for the last); offset 4, 4 bytes, the action code; offset 8,
// 4 bytes, the name's length in bytes; offset 12, the name in UTF-16LE, not
// terminated, with "\" between folder names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/fsw/fsw.h"

namespace zendry::fsw {

// UTF-16LE bytes as UTF-8: surrogate pairs are joined, unpaired halves
// become U+FFFD, and an odd last byte is dropped.
std::string Utf16leToUtf8(std::string_view bytes);

// Calls onEvent for each record in buf[0, n), in buffer order. Names are
// given with "/" between folder names (a backslash is the separator there,
// never part of a name). A record whose head or name would reach past `n`
// ends the decoding; the records before it are delivered. Returns the
// number of events delivered.
size_t DecodeNotifications(const char* buf, size_t n, const EventFunc& onEvent);

}  // namespace zendry::fsw
