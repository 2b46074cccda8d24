/*
 * Tests the pending note. Each case writes a log with two unconfirmed records and notes it under
 * "boot-1". It may then change the boot, append to the log, or fail the flush. The test checks
 * that ConfirmPending flushes and appends a marker only when the note holds, and that the note is
 * removed every time. A repeated call must do nothing. The other tests cover an empty boot
 * identity and a dry-run load.
 */
#include "sync/changelog/pending.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/changelog/changelog.h"
#include "testutil/testutil.h"

namespace zendry::changelog {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A log as a job leaves it when it defers its last flush: a marker, then
// records no marker confirms yet.
void writeUnconfirmedLog(const std::string& fname) {
  // Only the two put records after the leading marker are unconfirmed.
  WriteFile(fname, std::string(kMarker) + "put a 1 100 id-a\nput b 2 200 id-b\n");
}

// Whether the replay trusts the records (an unconfirmed one loads with an
// unknown time).
bool confirmed(const std::string& fname) {
  LoadResult r = loadEntries(*env::Env::Default(), fname);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.base.size(), 2u);
  for (const auto& e : r.base) {
    // A single entry with the unknown edit time is enough to count the whole log as unconfirmed.
    if (e->EditTime == proto::kUnknownEditTime) return false;
  }
  return true;
}

TEST(Pending, ConfirmedOnlyWithinTheSameBootAndOverAnUnchangedLogAfterTheFlush) {
  struct Case {
    const char* name;
    std::string bootLater;  // the boot the next job runs in
    bool appendMeanwhile;   // another record reached the log after the note
    bool flushFails;
    bool wantFlush, wantConfirmed, wantErr;
  };
  const Case cases[] = {
      {"same boot, log unchanged", "boot-1", false, false, true, true, false},
      {"a restart since", "boot-2", false, false, false, false, false},
      {"log changed since", "boot-1", true, false, false, false, false},
      {"the destination's flush fails", "boot-1", false, true, true, false, true},
  };
  env::Env& env = *env::Env::Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string fname = d.Sub("x.log");
    writeUnconfirmedLog(fname);
    ASSERT_FALSE(NotePending(env, fname, "boot-1"));
    ASSERT_TRUE(Exists(fname + ".pending"));
    if (c.appendMeanwhile) WriteFile(fname, ReadFile(fname) + "rm a\n");
    // PendingHolds checks only the boot and the log's identity, not the flush, so it is also true
    // in the failing-flush case.
    EXPECT_EQ(PendingHolds(env, fname, c.bootLater), c.wantConfirmed || c.flushFails);
    const std::string before = ReadFile(fname);
    int flushes = 0;
    ConfirmResult r = ConfirmPending(env, fname, c.bootLater, [&] {
      ++flushes;
      return c.flushFails ? Error::Sys(EIO) : Error();
    });
    EXPECT_EQ(flushes, c.wantFlush ? 1 : 0);
    EXPECT_EQ(r.confirmed, c.wantConfirmed);
    EXPECT_EQ(static_cast<bool>(r.err), c.wantErr);
    EXPECT_FALSE(Exists(fname + ".pending")) << "the note is taken up once";
    if (c.wantConfirmed) {
      EXPECT_EQ(ReadFile(fname), before + std::string(kMarker));
      EXPECT_TRUE(confirmed(fname));
    } else {
      EXPECT_EQ(ReadFile(fname), before) << "nothing confirmed, nothing written";
      // After the appended "rm a" only one entry loads, and confirmed's check for 2 entries would
      // fail, so this check is skipped.
      if (!c.appendMeanwhile) { EXPECT_FALSE(confirmed(fname)); }
    }
    // Taken up once: a second look finds no note and does nothing.
    flushes = 0;
    r = ConfirmPending(env, fname, c.bootLater, [&] { return ++flushes, Error(); });
    // The note is already gone, so the ENOENT read returns an empty result without flushing.
    EXPECT_FALSE(r.confirmed || r.err || flushes);
  }
}

TEST(Pending, WithoutABootIdentityNothingIsNotedOrConfirmed) {
  env::Env& env = *env::Env::Default();
  TempDir d;
  const std::string fname = d.Sub("x.log");
  writeUnconfirmedLog(fname);
  // An empty boot identity makes noteOf give "", so NotePending fails before any file is created.
  EXPECT_TRUE(NotePending(env, fname, ""));
  EXPECT_FALSE(Exists(fname + ".pending"));
  ASSERT_FALSE(NotePending(env, fname, "boot-1"));
  // A note written under "boot-1" neither holds nor confirms when looked up with an empty
  // identity.
  EXPECT_FALSE(PendingHolds(env, fname, ""));
  EXPECT_FALSE(ConfirmPending(env, fname, "", [] { return Error(); }).confirmed);
  EXPECT_FALSE(BootId().empty()) << "Linux gives every boot an identity";
}

TEST(Pending, ADryRunReadsTheRecordsAsTheNextJobWouldConfirmThem) {
  TempDir d;
  const std::string fname = d.Sub("x.log");
  writeUnconfirmedLog(fname);
  WriteFile(fname, ReadFile(fname) + "rm a\n");
  // Passing true makes b keep its edit time 200 instead of the unknown time, and "rm a" leaves
  // only b.
  LoadResult r = loadEntries(*env::Env::Default(), fname, true);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.base.size(), 1u);
  EXPECT_EQ(r.base[0]->Key, "b");
  EXPECT_EQ(r.base[0]->EditTime, 200);
}

}  // namespace
}  // namespace zendry::changelog
