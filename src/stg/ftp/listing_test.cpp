#include "stg/ftp/listing.h"

#include <gtest/gtest.h>

namespace zendry::ftp {
namespace {

constexpr int64_t kSec = 1000000000;

TEST(UtcNanos, KnownInstants) {
  EXPECT_EQ(UtcNanos(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(UtcNanos(2000, 3, 1, 0, 0, 0), 951868800 * kSec);
  EXPECT_EQ(UtcNanos(2023, 12, 16, 9, 41, 7), 1702719667 * kSec);
  EXPECT_EQ(UtcNanos(1969, 12, 31, 23, 59, 59), -1 * kSec);
}

struct LineCase {
  const char* name;
  const char* line;
  bool ok;
  const char* entryName;
  EntryKind kind;
  int64_t size;
  int64_t time;
};

void check(const LineCase& c, bool ok, const ListEntry& e) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(ok, c.ok);
  if (!ok) return;
  EXPECT_EQ(e.Name, c.entryName);
  EXPECT_EQ(e.Kind, c.kind);
  EXPECT_EQ(e.Size, c.size);
  EXPECT_EQ(e.Time, c.time);
}

TEST(ParseMlsdLine, Facts) {
  const int64_t t = UtcNanos(2023, 10, 29, 15, 53, 1);
  const LineCase cases[] = {
      {"file", "type=file;size=156;perm=r;modify=20231029155301;unique=8012; music.mp3", true, "music.mp3",
       EntryKind::File, 156, t},
      {"folder", "type=dir;size=0;modify=20231029155301; ebooks", true, "ebooks", EntryKind::Folder, 0, t},
      {"fraction of a second", "modify=20231029155301.250;type=file;size=1; a", true, "a", EntryKind::File, 1,
       t + 250000000},
      {"upper-case facts", "Type=File;Size=7;Modify=20231029155301; b", true, "b", EntryKind::File, 7, t},
      {"name with spaces and ;", "type=file;size=3;modify=20231029155301; a b;c", true, "a b;c",
       EntryKind::File, 3, t},
      {"name with leading space", "type=file;size=3;modify=20231029155301;  x", true, " x", EntryKind::File,
       3, t},
      {"symlink", "type=OS.unix=slink:/etc;modify=20231029155301; l", true, "l", EntryKind::Link, 0, t},
      {"other type", "type=OS.unix=chr-6/0;modify=20231029155301; tty", true, "tty", EntryKind::Other, 0,
       t},
      {"no time", "type=file;size=9; n", true, "n", EntryKind::File, 9, 0},
      {"current folder", "type=cdir;modify=20231029155301; /data", false, "", EntryKind::Other, 0, 0},
      {"parent folder", "type=pdir;modify=20231029155301; ..", false, "", EntryKind::Other, 0, 0},
      {"no type", "size=9;modify=20231029155301; n", false, "", EntryKind::Other, 0, 0},
      {"no space", "type=file;size=9;", false, "", EntryKind::Other, 0, 0},
  };
  for (const LineCase& c : cases) {
    ListEntry e;
    check(c, ParseMlsdLine(c.line, &e), e);
  }
}

TEST(ParseListLine, UnixAndDos) {
  const int64_t now = UtcNanos(2024, 3, 10, 12, 0, 0);
  const LineCase cases[] = {
      {"recent file", "-rw-r--r--    1 1000     1000           12 Mar 09 09:41 a.txt", true, "a.txt",
       EntryKind::File, 12, UtcNanos(2024, 3, 9, 9, 41, 0)},
      {"recent time later in the year is last year", "-rw-r--r-- 1 u g 5 Dec 16 09:41 old", true, "old",
       EntryKind::File, 5, UtcNanos(2023, 12, 16, 9, 41, 0)},
      {"tomorrow is a clock skew, still this year", "-rw-r--r-- 1 u g 5 Mar 11 09:41 s", true, "s",
       EntryKind::File, 5, UtcNanos(2024, 3, 11, 9, 41, 0)},
      {"with year", "-rw-r--r--   1 owner group  1234567 Jan  2  2019 big file.bin", true, "big file.bin",
       EntryKind::File, 1234567, UtcNanos(2019, 1, 2, 0, 0, 0)},
      {"folder", "drwxr-xr-x   2 owner group     4096 Mar 01 10:00 docs", true, "docs", EntryKind::Folder,
       4096, UtcNanos(2024, 3, 1, 10, 0, 0)},
      {"link", "lrwxrwxrwx   1 owner group        7 Mar 01 10:00 cur -> ../v1", true, "cur", EntryKind::Link,
       7, UtcNanos(2024, 3, 1, 10, 0, 0)},
      {"no group column", "-rw-r--r-- 1 owner 99 Feb 29 23:59 leap", true, "leap", EntryKind::File, 99,
       UtcNanos(2024, 2, 29, 23, 59, 0)},
      {"pipe", "prw-r--r-- 1 u g 0 Mar 01 10:00 fifo", true, "fifo", EntryKind::Other, 0,
       UtcNanos(2024, 3, 1, 10, 0, 0)},
      {"name that looks like a date", "-rw-r--r-- 1 u g 3 Mar 01 10:00 Mar 01 10:00", true, "Mar 01 10:00",
       EntryKind::File, 3, UtcNanos(2024, 3, 1, 10, 0, 0)},
      {"dos file", "12-16-23  09:41AM                 2048 report.pdf", true, "report.pdf", EntryKind::File,
       2048, UtcNanos(2023, 12, 16, 9, 41, 0)},
      {"dos folder pm", "01-02-24  01:05PM       <DIR>          My Folder", true, "My Folder",
       EntryKind::Folder, 0, UtcNanos(2024, 1, 2, 13, 5, 0)},
      {"total line", "total 12", false, "", EntryKind::Other, 0, 0},
      {"garbage", "hello world this is not a listing", false, "", EntryKind::Other, 0, 0},
      {"no name", "-rw-r--r-- 1 u g 3 Mar 01 10:00", false, "", EntryKind::Other, 0, 0},
  };
  for (const LineCase& c : cases) {
    ListEntry e;
    check(c, ParseListLine(c.line, now, &e), e);
  }
}

TEST(ParseListing, SplitsLinesAndDropsUnreadable) {
  const std::string mlsd =
      "type=cdir;modify=20231029155301; .\r\n"
      "type=pdir;modify=20231029155301; ..\r\n"
      "type=file;size=1;modify=20231029155301; a\r\n"
      "garbage\r\n"
      "type=dir;modify=20231029155301; d\n";
  std::vector<ListEntry> got = ParseListing(mlsd, true, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[1].Name, "d");
  EXPECT_EQ(got[1].Kind, EntryKind::Folder);

  const std::string list = "total 8\r\n-rw-r--r-- 1 u g 3 Jan 01 2020 x\r\n";
  got = ParseListing(list, false, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "x");
}

}  // namespace
}  // namespace zendry::ftp
