// Reading a server's folder listing: one line of an MLSD reply (machine
// facts) or of a LIST reply (Unix "ls -l" style, or the DOS style of some
// Windows servers) becomes a ListEntry. Pure functions, no I/O; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zendry::ftp {

enum class EntryKind { File, Folder, Link, Other };

// One item of a folder listing as the server reported it. The name is not
// checked: the caller decides what to do with "/", NUL, "." or "..".
struct ListEntry {
  std::string Name;
  EntryKind Kind = EntryKind::Other;
  int64_t Size = 0;  // bytes; 0 when the listing gives none
  int64_t Time = 0;  // modification time, nanoseconds since 1970-01-01 UTC; 0 when unknown
};

// An MLSD line "fact=value;fact=value; name". False for a line it cannot
// read and for the entries of the listed folder itself and of its parent
// (types "cdir" and "pdir").
bool ParseMlsdLine(std::string_view line, ListEntry* out);

// A LIST line. Times carry no zone and are taken as UTC; a time without a
// year is in the last twelve months before `nowNs` (nanoseconds since
// 1970-01-01 UTC). False for a line it cannot read (such as "total 12").
bool ParseListLine(std::string_view line, int64_t nowNs, ListEntry* out);

// Splits a whole listing reply into lines (CRLF or LF) and parses each with
// the parser for its command, leaving out the lines it cannot read.
std::vector<ListEntry> ParseListing(std::string_view data, bool mlsd, int64_t nowNs);

// Nanoseconds since 1970-01-01 UTC of a calendar time in UTC; 0 (unknown)
// for a time that nanoseconds cannot hold. Fields out of range are not
// checked.
int64_t UtcNanos(int year, int month, int day, int hour, int minute, int second);

}  // namespace zendry::ftp
