/*
 * Tests the conversion between Config and Settings and the saving of zendry.conf. NewSettings and
 * UpdateAppSettings are checked on configs built in memory with the task helper. SaveTest gives
 * each test a temporary folder and a Context bound to it; its tests load a hand-written file, save
 * through Save, and check the bytes, the decoded result and the wrapped errors, and, with a
 * fault-injecting file layer, that a failed save leaves the old file whole and no temporary file
 * beside it.
 */
#include "service/zendry/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/env/path.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

// A destination folder must be absolute, which on Windows takes a drive.
const std::string kDrive = env::RootLength("C:/x") > 0 ? "C:" : "";


// Fills source, destination, deletable and sync duration in aggregate order; Transfers keeps its
// default.
SyncTaskRef task(std::string src, std::string dest, int del, int dur) {
  return std::make_shared<SyncTask>(SyncTask{std::move(src), std::move(dest), del, dur});
}

TEST(NewSettings, TakesTheFirstTaskApart) {
  Config c;
  c.AccessKey = "ak";
  c.SecretKey = "sk";
  c.ReportMode = 1;
  c.DebugLevel = 3;
  // Only the first task is read; nothing of the second must reach the settings.
  c.Tasks = {task("/data", "vorna:bucket=b&key_prefix=p%2F&threshold=9", 1, 60), task("/other", "vorna:bucket=o", 0, 0)};
  Settings s = NewSettings(c);
  EXPECT_EQ(s.AccessKey, "ak");
  EXPECT_EQ(s.SecretKey, "sk");
  EXPECT_EQ(s.ReportMode, 1);
  EXPECT_EQ(s.DebugLevel, 3);
  EXPECT_EQ(s.SyncDir, "/data");
  EXPECT_EQ(s.Dest.Bucket, "b");
  // Parse percent-decodes key_prefix: %2F becomes a slash.
  EXPECT_EQ(s.Dest.KeyPrefix, "p/");
  EXPECT_EQ(s.Dest.Threshold, 9);
  // The destination string holds no keys, so Dest's own key field stays empty and the account key
  // lives only in s.AccessKey.
  EXPECT_EQ(s.Dest.AccessKey, "");

  // A plain folder is no cloud address: the cloud fields stay empty while SyncDir is still taken.
  c.Tasks = {task("/data", "/mirror", 0, 0)};
  Settings local = NewSettings(c);
  EXPECT_EQ(local.SyncDir, "/data");
  EXPECT_EQ(local.Dest.Bucket, "");
  EXPECT_EQ(local.Dest.KeyPrefix, "");

  Settings none = NewSettings(Config{});
  EXPECT_EQ(none.SyncDir, "");
}

TEST(UpdateAppSettings, ReplacesOnlyTheFirstTask) {
  Settings s;
  s.AccessKey = "a2";
  s.SecretKey = "s2";
  s.SyncDir = "/new";
  s.Dest.Bucket = "bk";
  s.Dest.KeyPrefix = "k&p";
  s.DebugLevel = 1;
  s.ReportMode = 9;

  Config empty;
  UpdateAppSettings(s, empty);
  ASSERT_EQ(empty.Tasks.size(), 1u);
  EXPECT_EQ(empty.Tasks[0]->Src, "/new");
  // Encode escapes the & inside the prefix as %26 so that it is not read as a separator.
  EXPECT_EQ(empty.Tasks[0]->Dest, "vorna:bucket=bk&key_prefix=k%26p");
  EXPECT_EQ(empty.Tasks[0]->Deletable, 0);
  EXPECT_EQ(empty.Tasks[0]->SyncDuration, 0);
  EXPECT_EQ(empty.AccessKey, "a2");
  // UpdateAppSettings does not copy ReportMode, so the 9 set above never reaches the config.
  EXPECT_EQ(empty.ReportMode, 0) << "report_mode is not copied back";

  Config three;
  auto old = task("/old", "vorna:bucket=x", 1, 60);
  old->Transfers = 8;
  auto second = task("/2", "/d2", 1, 5);
  auto third = task("/3", "/d3", 0, 7);
  three.Tasks = {old, second, third};
  UpdateAppSettings(s, three);
  ASSERT_EQ(three.Tasks.size(), 3u);
  EXPECT_EQ(three.Tasks[0]->Src, "/new");
  EXPECT_EQ(three.Tasks[0]->Deletable, 0);
  EXPECT_EQ(three.Tasks[0]->SyncDuration, 0);
  // SetFirstTask copies Transfers from the old first task into the new one before replacing it.
  EXPECT_EQ(three.Tasks[0]->Transfers, 8) << "set by hand in the file, not in the dialog";
  EXPECT_EQ(three.Tasks[1], second);
  EXPECT_EQ(three.Tasks[2], third);
  // The shared pointer is replaced, not written through, so the object still held by old keeps
  // /old.
  EXPECT_EQ(old->Src, "/old") << "a running task's record must not change under it";
}

class SaveTest : public ::testing::Test {
 protected:
  Context Ctx(env::Env* env = env::Env::Default()) const { return Context::At(env, dir_.path()); }
  std::string Path() const { return dir_.Sub("zendry.conf"); }
  testutil::TempDir dir_;
};

TEST_F(SaveTest, WritesTheFileAndReadsBack) {
  testutil::WriteFile(Path(), "{\"tasks\": [{\"src\": \"/a\", \"dest\": \"" + kDrive + "/b\"}, {\"src\": \"/c\", \"dest\": \"" + kDrive + "/d\"}],"
                              " \"report_mode\": 1}");
  Config c;
  ASSERT_FALSE(config::LoadFile(c, Path()));
  Settings s = NewSettings(c);
  s.AccessKey = "AK";
  s.SecretKey = "S&K";
  s.SyncDir = "/src";
  s.Dest.Bucket = "b";
  s.Dest.KeyPrefix = "p";
  ASSERT_FALSE(Save(s, c, Ctx()));

  std::string bytes = testutil::ReadFile(Path());
  // The exact bytes Marshal writes at the start and end, line breaks included, are pinned here.
  EXPECT_EQ(bytes.rfind("{\n\r\n    \"tasks\": [", 0), 0u) << bytes;
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "\n\r\n}");
  EXPECT_NE(bytes.find("\"dest\": \"vorna:bucket=b\\u0026key_prefix=p\""), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"secret_key\": \"S\\u0026K\""), std::string::npos);
  EXPECT_EQ(bytes, Marshal(c));

  Config back;
  ASSERT_FALSE(config::LoadFile(back, Path()));
  ASSERT_EQ(back.Tasks.size(), 2u);
  EXPECT_EQ(back.Tasks[0]->Dest, "vorna:bucket=b&key_prefix=p");
  // The second task of the hand-written file comes through the save untouched.
  EXPECT_EQ(back.Tasks[1]->Src, "/c");
  EXPECT_EQ(back.SecretKey, "S&K");
  // report_mode 1 from the file stays, since UpdateAppSettings does not copy it back.
  EXPECT_EQ(back.ReportMode, 1);
  Settings again = NewSettings(back);
  EXPECT_EQ(again.Dest.Bucket, "b");
  EXPECT_EQ(again.Dest.KeyPrefix, "p");
}

TEST_F(SaveTest, WriteFailureIsWrappedTwice) {
  // A folder at the file's path makes the save fail on the path itself.
  ASSERT_TRUE(std::filesystem::create_directory(Path()));  // a folder in the file's place
  Config c;
  Settings s;
  s.SyncDir = "/x";
  Error err = Save(s, c, Ctx());
  ASSERT_TRUE(err);
  std::string detail = errors::Detail(err);
  EXPECT_NE(detail.find("settings.Save failed"), std::string::npos) << detail;
  EXPECT_NE(detail.find("saveSettings: WriteFile failed"), std::string::npos) << detail;
  EXPECT_NE(err.Text().find("zendry.conf"), std::string::npos) << err.Text();
  // UpdateAppSettings ran before the failed write, so the empty config now holds the one task made
  // from SyncDir.
  EXPECT_EQ(c.Tasks.size(), 1u) << "the record is changed even when the save fails";
}

// Whatever step of the save fails, the previous zendry.conf stays whole and
// no temporary file is left beside it.
TEST_F(SaveTest, AFailedSaveLeavesThePreviousFileWhole) {
  Config c;
  Settings s;
  s.AccessKey = "old-ak";
  s.SecretKey = "old-sk";
  s.SyncDir = "/old";
  ASSERT_FALSE(Save(s, c, Ctx()));
  const std::string before = testutil::ReadFile(Path());
  s.AccessKey = "new-ak";
  // The long source keeps the new content well over the 100-byte write limit of the last case.
  s.SyncDir = "/new/" + std::string(4096, 'x');

  struct Case {
    const char* name;
    env::Op op;
    int64_t writeLimit;  // -1: no limit
  };
  // Each case but the last makes one step of SaveFile's atomic replace fail with EIO; the last
  // uses no fault on an operation and only limits writes to 100 bytes.
  const Case cases[] = {
      {"open", env::Op::kOpenWrite, -1}, {"write", env::Op::kWrite, -1},
      {"flush", env::Op::kSync, -1},     {"close", env::Op::kClose, -1},
      {"rename", env::Op::kRename, -1},  {"disk full", env::Op::kCount, 100},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    env::FaultEnv fault(env::Env::Default());
    if (k.writeLimit >= 0) {
      fault.LimitWrites(k.writeLimit);
    } else {
      fault.FailAt(k.op, 1, Error::Sys(EIO));
    }
    Error err = Save(s, c, Ctx(&fault));
    ASSERT_TRUE(err);
    EXPECT_NE(errors::Detail(err).find("saveSettings: WriteFile failed"), std::string::npos);
    // Compared byte for byte: the content saved before the loop must survive every failed step.
    EXPECT_EQ(testutil::ReadFile(Path()), before);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      left.push_back(e.path().filename().string());
    }
    // No temporary file is left: the folder holds zendry.conf alone.
    EXPECT_EQ(left, std::vector<std::string>{"zendry.conf"});
  }
  // With the plain file layer the same settings save, so the failures above came only from the
  // faults.
  ASSERT_FALSE(Save(s, c, Ctx()));
  EXPECT_NE(testutil::ReadFile(Path()).find("new-ak"), std::string::npos);
}

}  // namespace
}  // namespace zendry::zendry
