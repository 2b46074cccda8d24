// Reading a server's folder listing: one line of an MLSD reply (machine
// facts) or of a LIST reply becomes a ListEntry. LIST lines come in the Unix
// "ls -l" style (English or other unambiguous month abbreviations, month or
// day first, or ISO dates) and in the DOS style of Windows servers (two- or
// four-digit years, ISO dates, 12- or 24-hour clock). A line is an entry, a
// line that holds none ("total 12", the listed folder itself), or unreadable:
// the caller must know that a listing with unreadable lines is incomplete.
// Pure functions, no I/O; safe from any thread.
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
  // Modification time as an EditTime (100 ns units since 1970-01-01 UTC,
  // made by proto::EditTimeOf, so far past and future dates clamp); 0 when
  // unknown.
  int64_t EditTime = 0;
};

enum class LineKind {
  Entry,       // *out was filled
  Skip,        // a line without an entry: empty, "total N", the folder itself or its parent
  Unreadable,  // a line that may name an item but could not be read
};

// An MLSD line "fact=value;fact=value; name". Skip for the entries of the
// listed folder itself and of its parent (types "cdir" and "pdir").
LineKind ParseMlsdLine(std::string_view line, ListEntry* out);

// A LIST line. Times without a zone are taken as UTC; a time without a year
// is in the last twelve months before `nowNs` (nanoseconds since 1970-01-01
// UTC). Names keep their leading spaces.
LineKind ParseListLine(std::string_view line, int64_t nowNs, ListEntry* out);

struct Listing {
  std::vector<ListEntry> entries;
  std::vector<std::string> unreadable;  // the lines that could not be read, as received
  // What followed the last line end when the data did not end with one: a
  // transfer cut inside a line, even if the server confirmed it. The piece
  // is not parsed (a cut name may read as a valid, shorter name), and the
  // listing must be taken as incomplete. Empty when the data ended well.
  std::string cut;
};

// Splits a whole listing reply into lines (CRLF or LF) and parses each with
// the parser for its command; see Listing::cut for data that does not end
// with a line end.
Listing ParseListing(std::string_view data, bool mlsd, int64_t nowNs);

// Seconds since 1970-01-01 UTC of a calendar time in UTC (proleptic
// Gregorian calendar). Fields out of range are not checked: they carry over
// (second 60, a leap second, is the next minute's first) and never
// overflow.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace zendry::ftp
