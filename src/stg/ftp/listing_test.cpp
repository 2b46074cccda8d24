/*
 * Checks the listing parser against fixed tables: UtcSeconds on known instants, ParseMlsdLine and
 * ParseListLine line by line, dates at the edges of the calendar, and ParseListing's splitting of
 * a whole reply. Each table case goes through check, which compares the returned LineKind and,
 * only for an Entry, the name, kind, size and EditTime. Expected times are built with T from
 * UtcSeconds, and fractions are added in kSec steps. A fixed now of 2024-03-10 12:00 UTC decides
 * the year of dates written without one.
 */
#include "stg/ftp/listing.h"

#include <gtest/gtest.h>

#include "sync/proto/proto.h"

namespace zendry::ftp {
namespace {

// One second in EditTime units.
constexpr int64_t kSec = 10000000;

// The EditTime of a calendar time in UTC.
int64_t T(int year, int month, int day, int hour, int minute, int second) {
  // Goes through the same proto::EditTimeOf the parser uses, with zero nanoseconds. A case that
  // expects a fraction adds kSec multiples, so a quarter second is kSec / 4.
  return proto::EditTimeOf(UtcSeconds(year, month, day, hour, minute, second), 0);
}

// 2000-03-01 falls right after a leap day, which tests the March-based day count. The -1 case
// tests floor division below 1970. Second 60 must carry into the next minute.
TEST(UtcSeconds, KnownInstants) {
  EXPECT_EQ(UtcSeconds(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(UtcSeconds(2000, 3, 1, 0, 0, 0), 951868800);
  EXPECT_EQ(UtcSeconds(2023, 12, 16, 9, 41, 7), 1702719667);
  EXPECT_EQ(UtcSeconds(1969, 12, 31, 23, 59, 59), -1);
  EXPECT_EQ(UtcSeconds(2023, 12, 31, 23, 59, 60), UtcSeconds(2024, 1, 1, 0, 0, 0)) << "leap second";
}

// Short names keep the case tables readable.
constexpr LineKind kEntry = LineKind::Entry, kSkip = LineKind::Skip, kBad = LineKind::Unreadable;

// One expected result: the LineKind in ok, and the fields after it, which are read only when ok is
// kEntry.
struct LineCase {
  const char* name;
  const char* line;
  LineKind ok;
  const char* entryName;
  EntryKind kind;
  int64_t size;
  int64_t time;
};

// ASSERT_EQ returns from this helper only, so a case with the wrong kind stops without comparing
// fields, and the loop goes on with the next case; SCOPED_TRACE names the failing case.
void check(const LineCase& c, LineKind ok, const ListEntry& e) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(ok, c.ok);
  if (ok != kEntry) return;
  EXPECT_EQ(e.Name, c.entryName);
  EXPECT_EQ(e.Kind, c.kind);
  EXPECT_EQ(e.Size, c.size);
  EXPECT_EQ(e.EditTime, c.time);
}

// Fact order and letter case do not matter, and unknown facts such as perm and unique are ignored.
// The name is everything after the first space, so ";" and a second leading space stay in it.
// Without a modify fact the EditTime stays 0. The slink type is matched on its first 13
// characters, so the ":/etc" target does not stop it being a Link.
TEST(ParseMlsdLine, Facts) {
  const int64_t t = T(2023, 10, 29, 15, 53, 1);
  const LineCase cases[] = {
      {"file", "type=file;size=156;perm=r;modify=20231029155301;unique=8012; music.mp3", kEntry, "music.mp3",
       EntryKind::File, 156, t},
      {"folder", "type=dir;size=0;modify=20231029155301; ebooks", kEntry, "ebooks", EntryKind::Folder, 0, t},
      {"fraction of a second", "modify=20231029155301.250;type=file;size=1; a", kEntry, "a", EntryKind::File, 1,
       t + kSec / 4},
      {"upper-case facts", "Type=File;Size=7;Modify=20231029155301; b", kEntry, "b", EntryKind::File, 7, t},
      {"name with spaces and ;", "type=file;size=3;modify=20231029155301; a b;c", kEntry, "a b;c",
       EntryKind::File, 3, t},
      {"name with leading space", "type=file;size=3;modify=20231029155301;  x", kEntry, " x", EntryKind::File,
       3, t},
      {"symlink", "type=OS.unix=slink:/etc;modify=20231029155301; l", kEntry, "l", EntryKind::Link, 0, t},
      {"other type", "type=OS.unix=chr-6/0;modify=20231029155301; tty", kEntry, "tty", EntryKind::Other, 0,
       t},
      {"no time", "type=file;size=9; n", kEntry, "n", EntryKind::File, 9, 0},
      {"current folder", "type=cdir;modify=20231029155301; /data", kSkip, "", EntryKind::Other, 0, 0},
      {"parent folder", "type=pdir;modify=20231029155301; ..", kSkip, "", EntryKind::Other, 0, 0},
      {"no type", "size=9;modify=20231029155301; n", kBad, "", EntryKind::Other, 0, 0},
      {"no space", "type=file;size=9;", kBad, "", EntryKind::Other, 0, 0},
  };
  // A fresh ListEntry for each case, so fields set by an earlier case cannot pass a later one.
  for (const LineCase& c : cases) {
    ListEntry e;
    check(c, ParseMlsdLine(c.line, &e), e);
  }
}

// With now at 2024-03-10 12:00, "Dec 16 09:41" of this year lies after now plus a day, so it
// becomes 2023. "Mar 11 09:41" lies less than a day ahead, so it stays 2024. The parser takes the
// first place where a size and a date read, so a name that looks like a date stays the name. "lis"
// names different months in different languages, so no date is found and the line is unreadable. A
// DOS hour of 13 with PM is outside 1 to 12.
TEST(ParseListLine, UnixAndDos) {
  // ParseListLine takes nanoseconds, so the seconds are scaled by 1e9.
  const int64_t now = UtcSeconds(2024, 3, 10, 12, 0, 0) * 1000000000;  // nanoseconds
  const LineCase cases[] = {
      {"recent file", "-rw-r--r--    1 1000     1000           12 Mar 09 09:41 a.txt", kEntry, "a.txt",
       EntryKind::File, 12, T(2024, 3, 9, 9, 41, 0)},
      {"recent time later in the year is last year", "-rw-r--r-- 1 u g 5 Dec 16 09:41 old", kEntry, "old",
       EntryKind::File, 5, T(2023, 12, 16, 9, 41, 0)},
      {"tomorrow is a clock skew, still this year", "-rw-r--r-- 1 u g 5 Mar 11 09:41 s", kEntry, "s",
       EntryKind::File, 5, T(2024, 3, 11, 9, 41, 0)},
      {"with year", "-rw-r--r--   1 owner group  1234567 Jan  2  2019 big file.bin", kEntry, "big file.bin",
       EntryKind::File, 1234567, T(2019, 1, 2, 0, 0, 0)},
      {"folder", "drwxr-xr-x   2 owner group     4096 Mar 01 10:00 docs", kEntry, "docs", EntryKind::Folder,
       4096, T(2024, 3, 1, 10, 0, 0)},
      {"link", "lrwxrwxrwx   1 owner group        7 Mar 01 10:00 cur -> ../v1", kEntry, "cur", EntryKind::Link,
       7, T(2024, 3, 1, 10, 0, 0)},
      {"no group column", "-rw-r--r-- 1 owner 99 Feb 29 23:59 leap", kEntry, "leap", EntryKind::File, 99,
       T(2024, 2, 29, 23, 59, 0)},
      {"pipe", "prw-r--r-- 1 u g 0 Mar 01 10:00 fifo", kEntry, "fifo", EntryKind::Other, 0,
       T(2024, 3, 1, 10, 0, 0)},
      {"name that looks like a date", "-rw-r--r-- 1 u g 3 Mar 01 10:00 Mar 01 10:00", kEntry, "Mar 01 10:00",
       EntryKind::File, 3, T(2024, 3, 1, 10, 0, 0)},
      {"dos file", "12-16-23  09:41AM                 2048 report.pdf", kEntry, "report.pdf", EntryKind::File,
       2048, T(2023, 12, 16, 9, 41, 0)},
      {"dos folder pm", "01-02-24  01:05PM       <DIR>          My Folder", kEntry, "My Folder",
       EntryKind::Folder, 0, T(2024, 1, 2, 13, 5, 0)},
      {"name with a leading space", "-rw-r--r-- 1 u g 3 Mar 01 10:00  lead", kEntry, " lead",
       EntryKind::File, 3, T(2024, 3, 1, 10, 0, 0)},
      {"long-iso date", "-rw-r--r-- 1 u g 1234 2023-12-16 09:41 iso name", kEntry, "iso name",
       EntryKind::File, 1234, T(2023, 12, 16, 9, 41, 0)},
      {"full-iso date with zone", "-rw-r--r-- 1 u g 8 2023-12-16 09:41:07.500000000 +0100 full", kEntry,
       "full", EntryKind::File, 8, T(2023, 12, 16, 8, 41, 7) + kSec / 2},
      {"german, day first", "-rw-r--r-- 1 u g 77 16. Dez 09:41 de", kEntry, "de", EntryKind::File, 77,
       T(2023, 12, 16, 9, 41, 0)},
      {"german umlaut month", "-rw-r--r-- 1 u g 77 Mär  9 09:41 mä", kEntry, "mä", EntryKind::File, 77,
       T(2024, 3, 9, 9, 41, 0)},
      {"french, dotted month", "drwxr-xr-x 2 u g 4096 16 déc.  2022 fr", kEntry, "fr", EntryKind::Folder,
       4096, T(2022, 12, 16, 0, 0, 0)},
      {"upper-case accented month", "-rw-r--r-- 1 u g 5 16 DÉC. 2022 up", kEntry, "up", EntryKind::File, 5,
       T(2022, 12, 16, 0, 0, 0)},
      {"spanish", "-rw-r--r-- 1 u g 5 ene  2  2020 es", kEntry, "es", EntryKind::File, 5,
       T(2020, 1, 2, 0, 0, 0)},
      {"month that differs between languages", "-rw-r--r-- 1 u g 5 lis 02 2020 hr", kBad, "",
       EntryKind::Other, 0, 0},
      {"dos four-digit year", "12-16-2023  09:41AM                 2048 report.pdf", kEntry, "report.pdf",
       EntryKind::File, 2048, T(2023, 12, 16, 9, 41, 0)},
      {"dos 24-hour clock", "12-16-23  21:41                 2048 late.pdf", kEntry, "late.pdf",
       EntryKind::File, 2048, T(2023, 12, 16, 21, 41, 0)},
      {"dos four-digit year and 24 hours", "12-16-2023  00:05       <DIR>          Folder", kEntry, "Folder",
       EntryKind::Folder, 0, T(2023, 12, 16, 0, 5, 0)},
      {"dos iso date", "2023-12-16  21:41:30                10 iso.txt", kEntry, "iso.txt", EntryKind::File,
       10, T(2023, 12, 16, 21, 41, 30)},
      {"dos day-first date", "16.12.2023  21:41    <DIR>  Ordner", kEntry, "Ordner", EntryKind::Folder, 0,
       T(2023, 12, 16, 21, 41, 0)},
      {"dos clock with a separate half", "12/16/2023 09:41 PM 7 x", kEntry, "x", EntryKind::File, 7,
       T(2023, 12, 16, 21, 41, 0)},
      {"dos 12 am is midnight", "12-16-23  12:10AM 7 y", kEntry, "y", EntryKind::File, 7,
       T(2023, 12, 16, 0, 10, 0)},
      {"dos file name with leading spaces", "12-16-23  09:41AM                   10   lead", kEntry,
       "  lead", EntryKind::File, 10, T(2023, 12, 16, 9, 41, 0)},
      {"dos folder name with leading spaces", "12-16-23  09:41AM       <DIR>            lead dir", kEntry,
       "  lead dir", EntryKind::Folder, 0, T(2023, 12, 16, 9, 41, 0)},
      {"dos hour out of range", "12-16-23  13:41PM 7 z", kBad, "", EntryKind::Other, 0, 0},
      {"total line", "total 12", kSkip, "", EntryKind::Other, 0, 0},
      {"garbage", "hello world this is not a listing", kBad, "", EntryKind::Other, 0, 0},
      {"no name", "-rw-r--r-- 1 u g 3 Mar 01 10:00", kBad, "", EntryKind::Other, 0, 0},
  };
  // Each case gets its own ListEntry; only Entry results have their fields compared.
  for (const LineCase& c : cases) {
    ListEntry e;
    check(c, ParseListLine(c.line, now, &e), e);
  }
}

// Times a server may write that 64-bit nanoseconds cannot hold, before
// 1970 and leap seconds: each becomes the EditTime of that moment, never
// "unknown" and never an overflow.
TEST(ListingTimes, EdgesOfTheCalendar) {
  // Same now as above, although every date here carries its own year.
  const int64_t now = UtcSeconds(2024, 3, 10, 12, 0, 0) * 1000000000;
  struct Case {
    const char* name;
    bool mlsd;
    const char* line;
    int64_t want;
  };
  // Year 0 is given as a literal, -62167219200 seconds times kSec, and 2300 as the seconds of its
  // first midnight times kSec. In the -0100 case, 23:59:59.999999999 moves to 00:59:59 of the next
  // day and lands past the range of 64-bit nanoseconds. The nine fraction digits keep the second's
  // last 100 ns unit, kSec - 1.
  const Case cases[] = {
      {"mlsd before 1970", true, "type=file;modify=19691231235959; a", T(1969, 12, 31, 23, 59, 59)},
      {"mlsd before 1970 with a fraction", true, "type=file;modify=19000101000000.5; a",
       T(1900, 1, 1, 0, 0, 0) + kSec / 2},
      {"mlsd before 1677", true, "type=file;modify=16000101000000; a", T(1600, 1, 1, 0, 0, 0)},
      {"mlsd year 0", true, "type=file;modify=00000101000000; a", -621672192000000000},
      {"mlsd after 2262", true, "type=file;modify=23000101000000; a", 104137920000000000},
      {"mlsd year 9999", true, "type=file;modify=99991231235959.999999999; a",
       T(9999, 12, 31, 23, 59, 59) + kSec - 1},
      {"mlsd leap second", true, "type=file;modify=20161231235960; a", T(2017, 1, 1, 0, 0, 0)},
      {"mlsd leap second with a fraction", true, "type=file;modify=20161231235960.5; a",
       T(2017, 1, 1, 0, 0, 0) + kSec / 2},
      {"list leap second", false, "-rw-r--r-- 1 u g 1 2016-12-31 23:59:60.25 +0000 a",
       T(2017, 1, 1, 0, 0, 0) + kSec / 4},
      {"list past the nanosecond range, zone across midnight", false,
       "-rw-r--r-- 1 u g 1 2262-04-11 23:59:59.999999999 -0100 a",
       T(2262, 4, 12, 0, 59, 59) + kSec - 1},
      {"list year 9999", false, "-rw-r--r-- 1 u g 1 Dec 31 9999 a", T(9999, 12, 31, 0, 0, 0)},
      {"list before 1970", false, "-rw-r--r-- 1 u g 1 Jul 20 1969 a", T(1969, 7, 20, 0, 0, 0)},
      {"dos before 1970", false, "12-31-1969  11:59PM 1 a", T(1969, 12, 31, 23, 59, 0)},
      {"dos year 9999", false, "9999-12-31  23:59:59 1 a", T(9999, 12, 31, 23, 59, 59)},
  };
  // Every line here must parse as an Entry named "a"; only the time is in question.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListEntry e;
    const LineKind kind = c.mlsd ? ParseMlsdLine(c.line, &e) : ParseListLine(c.line, now, &e);
    ASSERT_EQ(kind, kEntry);
    EXPECT_EQ(e.Name, "a");
    EXPECT_EQ(e.EditTime, c.want);
  }
}

// For MLSD, the cdir and pdir lines are skipped. "garbage" is kept with its CR removed, and the
// last line, which ends with LF only, still parses.
TEST(ParseListing, SplitsLinesAndKeepsTheUnreadable) {
  const std::string mlsd =
      "type=cdir;modify=20231029155301; .\r\n"
      "type=pdir;modify=20231029155301; ..\r\n"
      "type=file;size=1;modify=20231029155301; a\r\n"
      "garbage\r\n"
      "type=dir;modify=20231029155301; d\n";
  // nowNs 0 does not matter here: MLSD times carry full dates.
  Listing got = ParseListing(mlsd, true, 0);
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].Name, "a");
  EXPECT_EQ(got.entries[1].Name, "d");
  EXPECT_EQ(got.entries[1].Kind, EntryKind::Folder);
  EXPECT_EQ(got.unreadable, std::vector<std::string>{"garbage"});

  // "total 8" and the empty line are skipped. "2023.12.16" is neither an ISO date nor a DOS date,
  // whose separator must sit at offset 2, so that line is kept as unreadable.
  const std::string list = "total 8\r\n\r\n-rw-r--r-- 1 u g 3 Jan 01 2020 x\r\n2023.12.16 x y\r\n";
  got = ParseListing(list, false, 0);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].Name, "x");
  EXPECT_EQ(got.unreadable, std::vector<std::string>{"2023.12.16 x y"});
  // The data ended with a line end, so nothing was cut.
  EXPECT_EQ(got.cut, "");
}

// Data that stops inside a line: the piece after the last line end would
// read as a file with a shorter name, so it is kept aside, never parsed.
TEST(ParseListing, DataCutInsideALineIsNotParsed) {
  // Expected count of parsed entries and the exact piece that should land in cut.
  struct Case {
    const char* name;
    bool mlsd;
    std::string data;
    size_t entries;
    const char* cut;
  };
  // A CR without its LF is no line end, so the whole last line, CR included, is the cut. Empty
  // data gives no entries and an empty cut.
  const Case cases[] = {
      {"LIST cut in the name", false,
       "-rw-r--r-- 1 u g 5 Jan 01 2020 keep1.txt\r\n-rw-r--r-- 1 u g 5 Jan 01 2020 keep2.", 1,
       "-rw-r--r-- 1 u g 5 Jan 01 2020 keep2."},
      {"LIST cut between CR and LF", false, "-rw-r--r-- 1 u g 5 Jan 01 2020 a\r", 0,
       "-rw-r--r-- 1 u g 5 Jan 01 2020 a\r"},
      {"MLSD cut in the name", true, "type=file;size=1; abc\r\ntype=file;size=1; de", 1, "type=file;size=1; de"},
      {"empty folder", false, "", 0, ""},
      {"ends with LF only", true, "type=file;size=1; abc\n", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing got = ParseListing(c.data, c.mlsd, 0);
    EXPECT_EQ(got.entries.size(), c.entries);
    // The cut piece is never parsed, so it never shows up among the unreadable lines either.
    EXPECT_TRUE(got.unreadable.empty());
    EXPECT_EQ(got.cut, c.cut);
  }
}

}  // namespace
}  // namespace zendry::ftp
