/*
 * Checks ReadBase over seven layouts of the state folder: each case writes the change log and its
 * backup as absent, valid, damaged or a folder, and optionally the older state file. It then
 * compares the base read, as sorted "key:size" strings, and the error's message with the expected
 * ones. A listing of the state folder taken before the call must equal one taken after, so any
 * file that ReadBase made, removed or touched fails the case.
 */
#include "sync/travix/dryrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/env/env.h"
#include "base/errors/errors.h"
#include "testutil/testutil.h"

namespace zendry::travix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::TempDir;
using testutil::WriteFile;

// Names, sizes and modification times under `dir`.
std::map<std::string, std::string> Listing(const std::string& dir) {
  // Maps each path to its mode, size and nanosecond mtime; LinkStat keeps links from being
  // followed, and entries it cannot stat are left out.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    env::FileInfo st;
    if (env::Env::Default()->LinkStat(e.path().string(), &st)) continue;
    out[e.path().string()] = std::to_string(st.mode) + " " + std::to_string(st.size) + " " +
                             std::to_string(env::MtimeNs(st));
  }
  return out;
}

// ReadBase finds the base where the job would, and writes nothing.
TEST(ReadBase, FindsTheBaseTheJobWouldUseWithoutWriting) {
  enum Content { kNone, kLogA, kLogB, kDamaged, kFolder };
  struct Case {
    const char* name;
    Content log, bak;
    bool legacy;
    std::vector<std::string> keys;  // "key:size", sorted
    const char* err;                // a substring, or null for none
  };
  // In the damaged-log case the older state file exists but is ignored, since ReadBase reads it
  // only when both the log and the backup are missing.
  const Case cases[] = {
      {"the log wins over its backup", kLogA, kLogB, true, {"a:1"}, nullptr},
      {"a missing log falls back to the backup", kNone, kLogB, true, {"b:2"}, nullptr},
      {"no log: the older state file", kNone, kNone, true, {"legacy key:5"}, nullptr},
      {"nothing at all: empty", kNone, kNone, false, {}, nullptr},
      {"a damaged log without backup: empty", kDamaged, kNone, true, {}, nullptr},
      {"damaged log and backup: empty", kDamaged, kDamaged, false, {}, nullptr},
      {"unreadable log and backup: the job's error", kFolder, kFolder, false, {},
       "travix.ReadBase: read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, state;
    WriteFile(src.Sub("legacy key"), "12345");
    const std::string dir = state.path() + "/";
    const std::string eigen = "D:" + src.path();
    const std::string log = ChangeLogName(dir, eigen);
    auto put = [](const std::string& name, Content what) {
      switch (what) {
        case kNone:
          break;
        case kLogA:
          WriteFile(name, "put a 1 10 i1\n");
          break;
        case kLogB:
          // c is put and then removed, so only b:2 is expected from this log.
          WriteFile(name, "put b 2 20 i2\nput c 3 30 i3\nrm c\n");
          break;
        case kDamaged:
          WriteFile(name, "not a record\n");
          break;
        case kFolder:
          // A folder in a file's place makes the read fail without counting as missing or damaged,
          // so ReadBase reports the backup's read failure.
          ASSERT_TRUE(fs::create_directory(name));
          break;
      }
    };
    put(log, c.log);
    put(log + ".bak", c.bak);
    if (c.legacy) WriteFile(LegacyLogName(dir, eigen), "1700000000 5 legacy key\n");
    const auto before = Listing(state.path());

    auto r = ReadBase(src.path(), dir, eigen);
    std::vector<std::string> keys;
    for (const auto& e : r.base) keys.push_back(e->Key + ":" + std::to_string(e->Fsize));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys);
    if (c.err) {
      ASSERT_TRUE(r.err);
      EXPECT_THAT(r.err.As<errors::ErrorInfo>()->Cmd[0].String(), HasSubstr(c.err));
    } else {
      EXPECT_FALSE(r.err) << r.err.Text();
    }
    EXPECT_EQ(Listing(state.path()), before);
  }
}

}  // namespace
}  // namespace zendry::travix
