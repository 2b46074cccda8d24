/*
 * Tests the change log end to end: loadEntries replays log text into entries, and Open recovers
 * from damaged or half-rewritten files, compacts when due and hands back a logger that appends
 * put, rm and marker records. Expectations are written as AsMap strings so that entry order never
 * matters, and U gives the form an entry takes when the records after the last marker leave it
 * unconfirmed. FaultEnv wraps the default env to fail a chosen call or stop writes after a byte
 * count, so the tests can check that every interrupted open or append still replays to the same
 * entries on the next Open.
 */
#include "sync/changelog/changelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "testutil/testutil.h"

namespace zendry::changelog {
namespace {

using ::testing::HasSubstr;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// key -> "size time ino" of a base, for order-free comparison, followed by
// " mode=" and the mode in octal for an entry with a mode.
std::map<std::string, std::string> AsMap(const proto::EntryList& base) {
  std::map<std::string, std::string> m;
  for (const auto& e : base) {
    m[e->Key] = std::to_string(e->Fsize) + " " + std::to_string(e->EditTime) + " " + e->Ino.str();
    // A zero mode adds nothing, so an entry with mode 0 and one from a record without a mode look
    // the same; mode 0640 becomes " mode=640".
    if (e->Mode != 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, " mode=%o", e->Mode);
      m[e->Key] += mode;
    }
  }
  return m;
}

// Full error text with its steps, matched by substring below.
std::string Detail(const Error& err) { return errors::Detail(err); }

// AsMap's form of an unconfirmed entry of size `size`.
std::string U(int64_t size) {
  // The identity field is empty, so U(3) is "3 ", then kUnknownEditTime, then a trailing space:
  // the size survives, but the time and identity do not.
  return std::to_string(size) + " " + std::to_string(proto::kUnknownEditTime) + " ";
}

// With the defaults, AsMap shows E("a") as "1 2 i"; the arguments come in the order size,
// identity, time, while Entry takes size, time, identity.
proto::EntryRef E(std::string key, int64_t size = 1, std::string ino = "i", int64_t time = 2) {
  return std::make_shared<proto::Entry>(proto::Entry{std::move(key), size, time, std::move(ino)});
}

class ChangeLogTest : public ::testing::Test {
 protected:
  // Library logging goes to an in-memory writer during each test and back to descriptor 2
  // afterwards.
  void SetUp() override { log::SetOutput(std::make_shared<io::StringWriter>()); }
  void TearDown() override { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  TempDir dir;
  // Each test gets its own folder, so the .bak, .new and .damaged names built from fname never
  // meet another test's files.
  std::string fname = dir.Sub("x.log");
};

TEST_F(ChangeLogTest, ReplayTable) {
  struct Case {
    const char* name;
    std::string log;
    std::map<std::string, std::string> want;
  };
  // The rm of the empty key ("rm " alone) is the confirmation marker, so "rm zz" and "rm " mean
  // different things here.
  const Case cases[] = {
      {"put, put, rm", "put a 1 2 i\nput b 3 4 j\nrm a\n", {{"b", "3 4 j"}}},
      {"second put wins", "put a 1 2 i\nput a 5 6 k\n", {{"a", "5 6 k"}}},
      {"rm of unknown key ignored", "rm zz\nput a 1 2 i\n", {{"a", "1 2 i"}}},
      {"empty identity", "put a 1 2 \n", {{"a", "1 2 "}}},
      {"crlf and negative numbers", "put a 1 2 i\r\nput b -3 -4 j\n", {{"a", "1 2 i"}, {"b", "-3 -4 j"}}},
      {"incomplete last record dropped", "put a 1 2 i\nput b 3 4 j\nrm a", {{"a", "1 2 i"}, {"b", "3 4 j"}}},
      {"incomplete put dropped", "put a 1 2 i\nput b 3", {{"a", "1 2 i"}}},
      {"escaped key", "put a\\wb\\t\\n\\\\ 1 2 i\n", {{"a b\t\n\\", "1 2 i"}}},
      // Modes follow the identity; records of older logs have none.
      {"mode", "put a 1 2 i 644\nput b 3 4  600\n", {{"a", "1 2 i mode=644"}, {"b", "3 4  mode=600"}}},
      {"old record, then one with a mode", "put a 1 2 i\nput b 3 4 j\nput b 3 4 j 755\n",
       {{"a", "1 2 i"}, {"b", "3 4 j mode=755"}}},
      // Markers ("rm " alone): what follows the last one is unconfirmed.
      {"all confirmed", "rm \nput a 1 2 i\nrm a\nput b 3 4 j\nrm \n", {{"b", "3 4 j"}}},
      {"put after the last marker", "put a 1 2 i\nrm \nput b 3 4 j\n", {{"a", "1 2 i"}, {"b", U(3)}}},
      {"unconfirmed put replaces a confirmed one", "put a 1 2 i\nrm \nput a 5 6 k\n", {{"a", U(5)}}},
      {"unconfirmed rm keeps the entry", "put a 1 2 i\nput b 3 4 j\nrm \nrm a\n", {{"a", U(1)}, {"b", "3 4 j"}}},
      {"unconfirmed rename keeps both names", "put a 1 2 i\nrm \nrm a\nput b 1 2 i\n", {{"a", U(1)}, {"b", U(1)}}},
      {"unconfirmed put then rm", "rm \nput a 1 2 i\nrm a\n", {{"a", U(1)}}},
      {"unconfirmed rm of an unknown key", "rm \nrm zz\n", {}},
      {"a later marker confirms", "rm \nput a 1 2 i\nrm \nput b 3 4 j\nrm \n", {{"a", "1 2 i"}, {"b", "3 4 j"}}},
  };
  // fname is rewritten before every case, so no case carries state into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(fname, c.log);
    auto r = loadEntries(*env::Env::Default(), fname);
    ASSERT_FALSE(r.err) << Detail(r.err);
    EXPECT_EQ(AsMap(r.base), c.want);
  }
}

// A long log of puts, re-puts and removes of many keys, against a map kept
// beside it: the table grows several times, keys come back after removal
// and removed keys leave holes that later lookups must pass over.
TEST_F(ChangeLogTest, ReplayOfManyKeysMatchesAModel) {
  // A fixed seed keeps the log and the model the same from run to run.
  std::mt19937 rnd(7);
  std::map<std::string, std::string> model;
  std::string log;
  for (int i = 0; i < 20000; ++i) {
    // Every key holds a space, which a record must escape as \w.
    const std::string key = "d" + std::to_string(rnd() % 40) + "/f " + std::to_string(rnd() % 3000);
    // For the key "d5/f 12", the part between the leading d and the space is "5/f", which gives
    // "d5/f\w12".
    const std::string escaped = "d" + key.substr(1, key.find(' ') - 1) + "\\w" + key.substr(key.find(' ') + 1);
    // About one record in four is a removal, possibly of an absent key, which replay must ignore
    // just as the model's erase does.
    if (rnd() % 4 == 0) {
      log += "rm " + escaped + "\n";
      model.erase(key);
    } else {
      // Size i, a time below 100 and identity "i" plus a number; with no marker anywhere in the
      // log, replay keeps these fields as written.
      const std::string fields = std::to_string(i) + " " + std::to_string(rnd() % 100) + " i" +
                                 std::to_string(rnd() % 1000);
      log += "put " + escaped + " " + fields + "\n";
      model[key] = fields;
    }
  }
  WriteFile(fname, log);
  auto r = loadEntries(*env::Env::Default(), fname);
  ASSERT_FALSE(r.err) << Detail(r.err);
  // Comparing sizes as well catches a duplicate key that AsMap's map would fold into one.
  EXPECT_EQ(r.base.size(), model.size());
  EXPECT_EQ(AsMap(r.base), model);
}

TEST_F(ChangeLogTest, BadLinesTable) {
  struct Case {
    const char* name;
    std::string log;
    Error root;  // none: only the step text is checked
    std::string step;
  };
  // Each case must fail with damaged set; "empty line" shows that a blank line counts as an
  // unknown command, not as nothing.
  const Case cases[] = {
      {"unknown word", "put a 1 2 i\nmv a b\n", ErrUnknownCmd, "loadEntries: mv a b\n"},
      {"empty line", "\n", ErrUnknownCmd, "loadEntries: \n"},
      {"too few fields", "put a 1 2\n", Error(), "loadEntries: Scanln failed put a 1 2\n"},
      {"double space", "put a  1 2 i\n", Error(), "loadEntries: Scanln failed"},
      {"bad number", "put a 1x 2 i\n", Error(), "loadEntries: Scanln failed"},
      {"rm with two keys", "rm a b\n", Error(), "loadEntries: Scanln failed"},
      {"mode not octal", "put a 1 2 i 9\n", Error(), "loadEntries: Scanln failed"},
      {"mode too long", "put a 1 2 i 17777\n", Error(), "loadEntries: Scanln failed"},
      {"field after the mode", "put a 1 2 i 644 x\n", Error(), "loadEntries: Scanln failed"},
      {"bad escape", "put a\\xb 1 2 i\n", Error::Sys(EINVAL), "loadEntries: Unescape failed"},
      {"line at the limit", "put " + std::string(kLineLimit - 4, 'k') + "\n", ErrReadLine,
       "loadEntries: ReadLine failed " + fname + " true"},
  };
  // The limit case is "put " plus kLineLimit - 4 bytes, a line of exactly kLineLimit bytes before
  // its line feed, and ReadLine refuses it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(fname, c.log);
    auto r = loadEntries(*env::Env::Default(), fname);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.damaged);
    // Cases whose root is left empty compare only the step text.
    if (c.root) {
      EXPECT_EQ(r.err.As<errors::ErrorInfo>()->Err, c.root);
    }
    EXPECT_THAT(Detail(r.err), HasSubstr(c.step));
  }
  // Just below the limit is fine.
  WriteFile(fname, "put " + std::string(kLineLimit - 15, 'k') + " 1 2 i\n");
  // That line is 4 + (kLineLimit - 15) + 6 = kLineLimit - 5 bytes before its line feed.
  EXPECT_FALSE(loadEntries(*env::Env::Default(), fname).err);
}

TEST_F(ChangeLogTest, OpenWithoutFilesStartsEmpty) {
  // With no log and no backup, Open creates an empty log; the opening marker appears only once
  // records are appended, as the Sync test shows.
  auto r = Open(fname);
  ASSERT_FALSE(r.err) << Detail(r.err);
  EXPECT_TRUE(r.base.empty());
  EXPECT_TRUE(Exists(fname));
  EXPECT_EQ(ReadFile(fname), "");
  EXPECT_FALSE(Exists(fname + ".bak"));
}

TEST_F(ChangeLogTest, OpenCompactsAndKeepsBackup) {
  const std::string before = "put a 1 2 i\nput b 3 4 j\nrm a\n";
  WriteFile(fname, before);
  auto r = Open(fname);
  ASSERT_FALSE(r.err) << Detail(r.err);
  EXPECT_EQ(AsMap(r.base), (std::map<std::string, std::string>{{"b", "3 4 j"}}));
  // The compact form lists the live entries and ends with a marker, so they replay as confirmed.
  EXPECT_EQ(ReadFile(fname), "put b 3 4 j\nrm \n");
  EXPECT_EQ(ReadFile(fname + ".bak"), before);
  EXPECT_FALSE(Exists(fname + ".new"));
}

TEST_F(ChangeLogTest, LinesThatCancelOutLeaveEmptyLog) {
  WriteFile(fname, "put a 1 2 i\nrm a\n");
  auto r = Open(fname);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.base.empty());
  // With no live entries, the compaction writes nothing at all, not even a marker.
  EXPECT_EQ(ReadFile(fname), "");
  EXPECT_EQ(ReadFile(fname + ".bak"), "put a 1 2 i\nrm a\n");
}

// A log is rewritten only when appending to it as it stands could go
// wrong or it has grown past about twice its compact size; either way,
// records appended after the open replay to exactly the live entries.
TEST_F(ChangeLogTest, OpenCompactsOnlyWhenDue) {
  struct Case {
    const char* name;
    const char* log;
    bool compacts;
    std::map<std::string, std::string> want;  // after "put z 9 9 z" is appended
  };
  // In the first case three puts leave two live keys; in the second, three puts of a leave one, so
  // dead records outnumber live ones.
  const Case cases[] = {
      {"confirmed, few dead records", "put a 1 2 i\nput b 1 2 j\nrm \nput a 3 2 i\nrm \n", false,
       {{"a", "3 2 i"}, {"b", "1 2 j"}, {"z", "9 9 z"}}},
      {"more dead records than live entries", "put a 1 2 i\nrm \nput a 2 2 i\nput a 3 2 i\nrm \n",
       true, {{"a", "3 2 i"}, {"z", "9 9 z"}}},
      {"no marker at all", "put a 1 2 i\n", true, {{"a", "1 2 i"}, {"z", "9 9 z"}}},
      {"records after the last marker", "put a 1 2 i\nrm \nput b 1 2 j\n", true,
       {{"a", "1 2 i"}, {"b", U(1)}, {"z", "9 9 z"}}},
      {"torn last record", "put a 1 2 i\nrm \nput b 1", true, {{"a", "1 2 i"}, {"z", "9 9 z"}}},
      {"empty", "", false, {{"z", "9 9 z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps one case's backup from showing up in the next.
    TempDir d;
    const std::string fn = d.Sub("x.log");
    WriteFile(fn, c.log);
    {
      auto r = Open(fn);
      ASSERT_FALSE(r.err) << Detail(r.err);
      EXPECT_EQ(Exists(fn + ".bak"), c.compacts);
      // An uncompacted log is left byte for byte; a compacted one survives as the backup.
      if (!c.compacts) { EXPECT_EQ(ReadFile(fn), c.log); }
      if (c.compacts) { EXPECT_EQ(ReadFile(fn + ".bak"), c.log); }
      // The Sync confirms z in every case, which is why want shows its full fields.
      ASSERT_FALSE(r.logger->Put(E("z", 9, "z", 9)));
      ASSERT_FALSE(r.logger->Sync());
    }
    // loadEntries reads the file without Open, so no further compaction changes what is checked.
    EXPECT_EQ(AsMap(loadEntries(*env::Env::Default(), fn).base), c.want);
  }
}

TEST_F(ChangeLogTest, AppendedRecordsAreReplayed) {
  // The key mixes a space, tab, backslash, line feed and non-ASCII bytes, all of which must
  // survive escaping and replay.
  const std::string odd = "sp ace\ttab\\back\nlf\xe3\x80\x80ideo";
  {
    auto r = Open(fname);
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(r.logger->Put(std::make_shared<proto::Entry>(proto::Entry{"a", 1, 2, "i"})));
    ASSERT_FALSE(r.logger->Put(std::make_shared<proto::Entry>(proto::Entry{odd, 3, 4, ""})));
    // Move writes the rm of the old key and then the put of the new one, as checked below.
    ASSERT_FALSE(r.logger->Move("a", std::make_shared<proto::Entry>(proto::Entry{"b", 1, 2, "i"})));
    // Deleting a key that was never put is not an error.
    ASSERT_FALSE(r.logger->Delete("never"));
    // The mode goes after the identity; with an empty identity, the record has two spaces before
    // the mode.
    ASSERT_FALSE(r.logger->Put(std::make_shared<proto::Entry>(proto::Entry{"m", 5, 6, "", 0640})));
    ASSERT_FALSE(r.logger->Sync());
    EXPECT_FALSE(r.logger->Close());
  }
  EXPECT_THAT(ReadFile(fname), HasSubstr("rm a\nput b 1 2 i\n"));
  EXPECT_THAT(ReadFile(fname), HasSubstr("put m 5 6  640\n"));
  auto r = Open(fname);
  ASSERT_FALSE(r.err);
  // The odd key replays with an empty identity, hence the trailing space in "3 4 ".
  EXPECT_EQ(AsMap(r.base), (std::map<std::string, std::string>{
                               {"b", "1 2 i"}, {odd, "3 4 "}, {"m", "5 6  mode=640"}}));
}

TEST_F(ChangeLogTest, DamagedLogFallsBackToBackup) {
  WriteFile(fname + ".bak", "put a 1 2 i\n");
  // The garbage line makes the log damaged; b, which only the log holds, is lost.
  WriteFile(fname, "put a 1 2 i\nput b 1 2 j\ngarbage\n");
  auto r = Open(fname);
  ASSERT_FALSE(r.err) << Detail(r.err);
  EXPECT_EQ(AsMap(r.base), (std::map<std::string, std::string>{{"a", "1 2 i"}}));
  // The log is rebuilt from the backup in compact form, and the backup itself is left as it was.
  EXPECT_EQ(ReadFile(fname), "put a 1 2 i\nrm \n");
  EXPECT_EQ(ReadFile(fname + ".bak"), "put a 1 2 i\n");
}

TEST_F(ChangeLogTest, DamagedWithoutUsableBackupIsSetAside) {
  struct Case {
    const char* name;
    const char* log;  // null: no fname
    const char* bak;  // null: no backup
    bool logAside, bakAside;
  };
  // With an empty or absent backup, only the log is set aside; a damaged backup is set aside as
  // .bak.damaged.
  const Case cases[] = {
      {"no backup", "put a 1 2 i\nbad\n", nullptr, true, false},
      {"empty backup", "bad\n", "", true, false},
      {"damaged backup too", "bad\n", "bad too\n", true, true},
      {"only a damaged backup", nullptr, "bad too\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string fn = d.Sub("x.log");
    if (c.log) WriteFile(fn, c.log);
    if (c.bak) WriteFile(fn + ".bak", c.bak);
    auto r = Open(fn);
    ASSERT_FALSE(r.err) << Detail(r.err);
    EXPECT_TRUE(r.base.empty());
    EXPECT_EQ(ReadFile(fn), "");  // a fresh log
    if (c.logAside) { EXPECT_EQ(ReadFile(fn + ".damaged"), c.log); }
    if (c.bakAside) { EXPECT_EQ(ReadFile(fn + ".bak.damaged"), c.bak); }
    // The fresh log works: what is written now is read back by the next Open.
    ASSERT_FALSE(r.logger->Put(std::make_shared<proto::Entry>(proto::Entry{"n", 1, 1, "i"})));
    EXPECT_FALSE(r.logger->Close());
    auto again = Open(fn);
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.base.size(), 1u);  // the fresh log is read back
  }
}

TEST_F(ChangeLogTest, UnreadableBackupFailsOpen) {
  // A backup that cannot be read (here: a folder) is not damage: the open fails.
  ASSERT_TRUE(std::filesystem::create_directory(fname + ".bak"));
  auto r = Open(fname);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(Detail(r.err), HasSubstr("changelog.Open: loadEntries failed " + fname));
  // Failing here sets nothing aside, unlike damage.
  EXPECT_FALSE(Exists(fname + ".damaged"));
}

TEST_F(ChangeLogTest, LeftoverNewFileIsTruncated) {
  // A stale .new longer than the compaction must leave none of its bytes in the log.
  WriteFile(fname + ".new", std::string(10000, 'z'));
  WriteFile(fname, "put a 1 2 i\n");
  auto r = Open(fname);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ReadFile(fname), "put a 1 2 i\nrm \n");
}

TEST_F(ChangeLogTest, CompactionFailureFailsOpen) {
  // The compaction cannot be created where a folder of its name stands.
  WriteFile(fname, "put a 1 2 i\n");
  ASSERT_TRUE(std::filesystem::create_directory(fname + ".new"));
  auto r = Open(fname);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(Detail(r.err), HasSubstr("saveEntries: OpenFile failed " + fname));
  // A failed open hands back no logger.
  EXPECT_EQ(r.logger, nullptr);
  // Interrupted between backup and compaction: the next open works from bak.
  ASSERT_TRUE(std::filesystem::remove(fname + ".new"));
  auto again = Open(fname);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(AsMap(again.base), (std::map<std::string, std::string>{{"a", "1 2 i"}}));
  // The backup made before the failure is replayed and compacted again.
  EXPECT_EQ(ReadFile(fname), "put a 1 2 i\nrm \n");
}

TEST_F(ChangeLogTest, LongestKeysRoundTripAndLongerOnesAreRefused) {
  // Every byte of the longest key is escaped to two.
  std::string longest;
  while (longest.size() < kMaxKeyBytes) longest += " \t\n\r\\"[longest.size() % 5];
  const std::string tooLong(kMaxKeyBytes + 1, 'k');
  {
    auto r = Open(fname);
    ASSERT_FALSE(r.err);
    // Each of the five cycled bytes is escaped, so this record holds 2 * kMaxKeyBytes key bytes;
    // an identity of exactly kMaxInoBytes is still accepted.
    ASSERT_FALSE(r.logger->Put(E(longest, 7, std::string(kMaxInoBytes, 'i'))));
    const std::string before = ReadFile(fname);
    struct Case {
      const char* name;
      std::function<Error()> op;
    };
    // Every case is refused with ErrUnrecordable before anything reaches the file; written out,
    // the line-feed identity would start a second record.
    const Case cases[] = {
        {"put of a key too long", [&] { return r.logger->Put(E(tooLong)); }},
        {"move to a key too long", [&] { return r.logger->Move("a", E(tooLong)); }},
        {"move from a key too long", [&] { return r.logger->Move(tooLong, E("a")); }},
        {"delete of a key too long", [&] { return r.logger->Delete(tooLong); }},
        {"identity with a space", [&] { return r.logger->Put(E("a", 1, "i j")); }},
        {"identity with a line feed", [&] { return r.logger->Put(E("a", 1, "i\nput x 1 2 j")); }},
        {"identity too long", [&] { return r.logger->Put(E("a", 1, std::string(kMaxInoBytes + 1, 'i'))); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Error err = c.op();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, ErrUnrecordable);
      EXPECT_EQ(ReadFile(fname), before) << "nothing written";
    }
    // The logger goes on after a refusal.
    ASSERT_FALSE(r.logger->Put(E("after")));
    ASSERT_FALSE(r.logger->Sync());
  }
  auto again = Open(fname);
  ASSERT_FALSE(again.err) << Detail(again.err);
  EXPECT_EQ(AsMap(again.base), (std::map<std::string, std::string>{
                                   {longest, "7 2 " + std::string(kMaxInoBytes, 'i')},
                                   {"after", "1 2 i"}}));
  // No .damaged file appears, because even the longest record read back within the line limit.
  EXPECT_FALSE(Exists(fname + ".damaged"));
}

TEST_F(ChangeLogTest, AFailedAppendStopsTheLogAndTheNextOpenConverges) {
  env::FaultEnv fe(env::Env::Default());
  {
    auto r = Open(fname, &fe);
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(r.logger->Put(E("a")));
    ASSERT_FALSE(r.logger->Sync());
    fe.LimitWrites(6);  // "put b " reaches the file, the rest does not
    // The write of b is cut after six bytes and reports ENOSPC.
    const Error err = r.logger->Put(E("b"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, Error::Sys(ENOSPC));
    EXPECT_FALSE(r.logger->Unconfirmed());  // no later job may append a marker
    fe.Reset();  // space freed: still nothing is glued to the torn record
    // From here on, every call returns the same error as the failed append.
    EXPECT_EQ(r.logger->Put(E("c")), err);
    EXPECT_EQ(r.logger->Delete("a"), err);
    EXPECT_EQ(r.logger->Sync(), err);
  }
  // The file ends in the torn record with no line feed, which replay drops as an incomplete last
  // record.
  EXPECT_EQ(ReadFile(fname), "rm \nput a 1 2 i\nrm \nput b ");
  auto again = Open(fname);
  ASSERT_FALSE(again.err) << Detail(again.err);
  EXPECT_EQ(AsMap(again.base), (std::map<std::string, std::string>{{"a", "1 2 i"}}));
  EXPECT_FALSE(Exists(fname + ".damaged"));
  // The next Open leaves a log that takes appends again.
  ASSERT_FALSE(again.logger->Put(E("d")));
}

TEST_F(ChangeLogTest, CompactionIsFlushedBeforeItReplacesTheLogAndSyncFlushesRecords) {
  WriteFile(fname, "put a 1 2 i\n");
  env::FaultEnv fe(env::Env::Default());
  // The first sync during Open is the compaction's, so that is the call that fails.
  fe.FailAt(env::Op::kSync, 1, Error::Sys(EIO));
  ASSERT_TRUE(Open(fname, &fe).err);
  // Only the backup was renamed: an unflushed compaction never becomes the log.
  EXPECT_EQ(fe.Calls(env::Op::kRename), 1);
  // The log had already been renamed to the backup, which the next Open replays.
  EXPECT_FALSE(Exists(fname));
  fe.Reset();
  auto r = Open(fname, &fe);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(fe.Calls(env::Op::kSync), 1);     // the compaction
  EXPECT_EQ(fe.Calls(env::Op::kSyncDir), 1);  // its folder, after the rename
  ASSERT_FALSE(r.logger->Put(E("b")));
  ASSERT_FALSE(r.logger->Put(E("c")));
  EXPECT_EQ(fe.Calls(env::Op::kSync), 1) << "records are not flushed one by one";
  ASSERT_FALSE(r.logger->Sync());
  // One Sync flushes all the records appended since the last one.
  EXPECT_EQ(fe.Calls(env::Op::kSync), 2);
  fe.FailAt(env::Op::kSync, 1, Error::Sys(EIO));
  // Sync reports a failed flush as its error.
  EXPECT_EQ(r.logger->Sync(), Error::Sys(EIO));
}

// Records count only once Sync has confirmed them: a fresh log starts with
// a marker, Sync appends one after new records, and the unconfirmed form
// survives compactions until a put of the key is confirmed.
TEST_F(ChangeLogTest, SyncConfirmsRecordsAndUnconfirmedOnesStayUnconfirmed) {
  {
    auto r = Open(fname);
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(r.logger->Put(E("a")));
    ASSERT_FALSE(r.logger->Sync());
    ASSERT_FALSE(r.logger->Sync());  // nothing new: no second marker
    ASSERT_FALSE(r.logger->Put(E("b")));
    ASSERT_FALSE(r.logger->Delete("a"));
  }
  // The logger went away without a Sync, so b and the rm of a come after the last marker and stay
  // unconfirmed.
  EXPECT_EQ(ReadFile(fname), "rm \nput a 1 2 i\nrm \nput b 1 2 i\nrm a\n");
  const std::map<std::string, std::string> unconfirmed{{"a", U(1)}, {"b", U(1)}};
  // The first Open compacts because records follow the last marker; the second reads that
  // compaction, and both show a and b unconfirmed.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first open" : "after a compaction");
    auto r = Open(fname);
    ASSERT_FALSE(r.err) << Detail(r.err);
    EXPECT_EQ(AsMap(r.base), unconfirmed);
  }
  {
    auto r = Open(fname);
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(r.logger->Put(E("b")));
    ASSERT_FALSE(r.logger->Delete("a"));
    ASSERT_FALSE(r.logger->Sync());
  }
  // A confirmed put of b gives back its fields, and a confirmed rm of a finally removes it.
  EXPECT_EQ(AsMap(Open(fname).base), (std::map<std::string, std::string>{{"b", "1 2 i"}}));
  // The marker is the rm of the empty key: no record may look like it.
  auto r = Open(fname);
  ASSERT_FALSE(r.err);
  // All four calls run and each involves the empty key, so all four must be refused.
  for (const Error& err : {r.logger->Delete(""), r.logger->Put(E("")), r.logger->Move("", E("c")),
                           r.logger->Move("b", E(""))}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, ErrUnrecordable);
  }
}

TEST_F(ChangeLogTest, EveryFailingStepOfOpenConverges) {
  // Enough records for the compaction to take several writes.
  std::string log;
  std::map<std::string, std::string> want;
  // Without a marker, Open compacts this log, so every fault lands somewhere in a real compaction.
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "dir/file-" + std::to_string(i);
    log += "put " + key + " 1 2 i\n";
    want[key] = "1 2 i";
  }
  log += "rm dir/file-0\n";
  want.erase("dir/file-0");
  struct Fault {
    const char* name;
    env::Op op;
    int64_t limit;  // >= 0: the disk fills after this many bytes instead
  };
  const Fault faults[] = {
      {"open for writing", env::Op::kOpenWrite, -1}, {"write", env::Op::kWrite, -1},
      {"sync", env::Op::kSync, -1},                  {"close", env::Op::kClose, -1},
      {"rename", env::Op::kRename, -1},              {"sync folder", env::Op::kSyncDir, -1},
      {"read", env::Op::kRead, -1},                  {"disk full at once", env::Op::kCount, 0},
      {"disk full mid-compaction", env::Op::kCount, 100000},
  };
  for (const Fault& f : faults) {
    // n picks which call of the op fails, from the first up to the last such call that Open makes.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.name) + " #" + std::to_string(n));
      TempDir d;
      const std::string fn = d.Sub("x.log");
      WriteFile(fn, log);
      env::FaultEnv fe(env::Env::Default());
      if (f.limit >= 0) {
        fe.LimitWrites(f.limit);
      } else {
        fe.FailAt(f.op, n, Error::Sys(EIO));
      }
      auto r = Open(fn, &fe);
      // An Open that survives the fault must still return every entry.
      if (!r.err) { EXPECT_EQ(AsMap(r.base), want); }
      // The logger is dropped before the next Open.
      r.logger.reset();
      // Whatever step failed, the next open finds every record.
      auto again = Open(fn);
      ASSERT_FALSE(again.err) << Detail(again.err);
      EXPECT_EQ(AsMap(again.base), want);
      EXPECT_FALSE(Exists(fn + ".damaged"));
      if (f.limit >= 0 || fe.Calls(f.op) <= n) break;  // the fault was the last call of its kind
    }
  }
}

}  // namespace
}  // namespace zendry::changelog
