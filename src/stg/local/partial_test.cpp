#include "stg/local/partial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/io/io.h"
#include "base/log/log.h"
#include "stg/local/local.h"
#include "stg/local/tempfile.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

env::Env& files() { return *env::Env::Default(); }

// key -> "size time identity", order left out.
std::map<std::string, std::string> asMap(const proto::EntryList& l) {
  std::map<std::string, std::string> m;
  for (const auto& e : l) {
    EXPECT_TRUE(m.emplace(e->Key, std::to_string(e->Fsize) + " " + std::to_string(e->EditTime) +
                                      " " + e->Ino.str())
                    .second)
        << "listed twice: " << e->Key;
  }
  return m;
}

// Each case changes a tree whose last listing is the base, names what it
// changed the way a watcher would, and expects the listing of the changed
// parts to hold what a full listing holds now.
TEST(ListChanged, EqualsTheFullListingOrFallsBackToIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::vector<std::string> changed;  // keys the watcher names
    int mode;
    bool full;  // a full listing is expected instead
  };
  const std::string temp = std::string(kTempPrefix) + "x";
  const Case cases[] = {
      {"file edited", [](auto& r) { WriteFile(r + "/a/one", "longer"); }, {"a/one"}, SymlinkKeep,
       false},
      {"file created in a new folder",
       [](auto& r) { WriteFile(r + "/n/m/new", "n"); },
       {"n"},
       SymlinkKeep,
       false},
      {"folder deleted",
       [](auto& r) { fs::remove_all(r + "/a"); },
       {"a/one", "a/b/two", "a/b", "a"},
       SymlinkKeep,
       false},
      {"folder renamed", [](auto& r) { fs::rename(r + "/a", r + "/z"); }, {"a", "z"}, SymlinkKeep,
       false},
      {"file moved across folders",
       [](auto& r) { fs::rename(r + "/top", r + "/a/b/top"); },
       {"top", "a/b/top"},
       SymlinkKeep,
       false},
      {"temporary folder of the storage left out",
       [&](auto& r) { WriteFile(r + "/a/" + temp + "/f", "t"); },
       {"a/" + temp, "a/" + temp + "/f"},
       SymlinkKeep,
       false},
      {"ignore rules changed",
       [](auto& r) { WriteFile(r + "/.trvignore", "a/\n"); },
       {".trvignore"},
       SymlinkKeep,
       true},
      {"the root changed", [](auto& r) { WriteFile(r + "/top", "t2"); }, {""}, SymlinkKeep, true},
  };
  log::SetOutput(std::make_shared<io::StringWriter>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path();
    WriteFile(root + "/top", "top");
    WriteFile(root + "/a/one", "one");
    WriteFile(root + "/a/b/two", "two");
    WriteFile(root + "/c/three", "three");
    const proto::ListResult base = ListAll(files(), root, c.mode);
    ASSERT_FALSE(base.err);
    c.change(root);
    Changes changes;
    for (const std::string& key : c.changed) changes.Add(key);

    const PartialResult got = ListChanged(files(), root, c.mode, base.entries, changes, false);
    ASSERT_FALSE(got.list.err) << got.list.err.Text();
    EXPECT_EQ(got.full, c.full);
    const proto::ListResult now = ListAll(files(), root, c.mode);
    EXPECT_EQ(asMap(got.list.entries), asMap(now.entries));
  }
  log::SetOutput(std::make_shared<io::FdWriter>(2));
}

// Parts that were not named keep what the base says, even when the disk
// says otherwise: the listing reads nothing else (that is its point).
TEST(ListChanged, TakesUnnamedPartsFromTheBase) {
  TempDir tmp;
  WriteFile(tmp.Sub("a/one"), "one");
  WriteFile(tmp.Sub("b/two"), "two");
  const proto::ListResult base = ListAll(files(), tmp.path(), SymlinkKeep);
  WriteFile(tmp.Sub("a/one"), "changed");
  WriteFile(tmp.Sub("b/two"), "changed");
  Changes changes;
  changes.Add("b/two");
  const PartialResult got =
      ListChanged(files(), tmp.path(), SymlinkKeep, base.entries, changes, false);
  ASSERT_FALSE(got.list.err);
  const auto m = asMap(got.list.entries);
  EXPECT_EQ(m.at("a/one").substr(0, 2), "3 ");
  EXPECT_EQ(m.at("b/two").substr(0, 2), "7 ");
}

// A root that is gone fails the listing as the full listing fails; the base
// must not stand in for a folder that is not there.
TEST(ListChanged, MissingRootFails) {
  TempDir tmp;
  WriteFile(tmp.Sub("r/a"), "a");
  const proto::ListResult base = ListAll(files(), tmp.Sub("r"), SymlinkKeep);
  fs::remove_all(tmp.Sub("r"));
  Changes changes;
  changes.Add("a");
  const PartialResult got =
      ListChanged(files(), tmp.Sub("r"), SymlinkKeep, base.entries, changes, false);
  EXPECT_EQ(got.list.err.Code(), ENOENT);
  EXPECT_TRUE(got.list.entries.empty());
}

}  // namespace
}  // namespace zendry::local
