// travix --dry-run as a user runs it: it lists what the job would do and
// leaves the destination and the state folder exactly as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "engine_fixture.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Everything under `dir` a change could touch: each name with its type,
// mode, size, modification time (ns) and content (a link's target).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    struct stat st;
    // lstat describes a link itself rather than its target; a failed call fails the test but lets
    // the rest of the snapshot be built.
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << path;
      continue;
    }
    // The mode includes the type bits, and the time is kept to the nanosecond, so a rewrite with
    // the same size and content still changes the description.
    std::string desc = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) desc += " " + ReadFile(path);
    if (S_ISLNK(st.st_mode)) desc += " -> " + fs::read_symlink(e.path()).string();
    // Keys keep the leading slash left after removing dir, so for dir "/t" the file "/t/a/b"
    // becomes "/a/b"; the iterator never lists dir itself.
    out[path.substr(dir.size())] = desc;
  }
  return out;
}

class DryRunCli : public ::testing::Test {
 protected:
  // Arguments go in the order --state, the given flags, then the source and destination as the
  // last two positionals.
  ProgramResult Travix(std::vector<std::string> flags) {
    std::vector<std::string> args = {"--state", state.path()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(src.path());
    args.push_back(dst.path());
    return RunTravix(args);
  }
  std::string S(const std::string& k) { return src.path() + "/" + k; }
  std::string D(const std::string& k) { return dst.path() + "/" + k; }

  TempDir src, dst, state;
};

// The first sync records a base; the changes after it produce one move, one new file, one edit and
// one deletion.
TEST_F(DryRunCli, ListsEachOperationAndChangesNothing) {
  WriteFile(S("keep.txt"), "unchanged");
  WriteFile(S("edit.txt"), "old");
  WriteFile(S("dir/move-me.txt"), "moving");
  WriteFile(S("gone.txt"), "to be deleted");
  auto first = Travix({"--delete"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  WriteFile(S("edit.txt"), "new and longer");
  WriteFile(S("new/created.txt"), "created");
  ASSERT_EQ(std::rename(S("dir/move-me.txt").c_str(), S("moved.txt").c_str()), 0);
  ASSERT_EQ(std::remove(S("gone.txt").c_str()), 0);

  const auto destBefore = Snapshot(dst.path());
  const auto stateBefore = Snapshot(state.path());
  auto dry = Travix({"--delete", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // Sizes trace to content: "moving" is 6, "created" 7, "new and longer" 14 (was "old", 3), and
  // "to be deleted" 13; the put total is 7 + 14 = 21.
  EXPECT_THAT(Lines(dry.out),
              ElementsAre("Move " + D("dir/move-me.txt") + " => " + D("moved.txt") + " (6 bytes)",
                          "Put " + S("new/created.txt") + " => " + D("new/created.txt") +
                              " (7 bytes)",
                          "Put " + S("edit.txt") + " => " + D("edit.txt") + " (14 bytes, was 3)",
                          "Delete " + D("gone.txt") + " (13 bytes)",
                          "dry run: 2 put (21 bytes), 1 moved, 1 deleted, 0 held back; "
                          "nothing changed"));
  // Equal snapshots mean no name, mode, size, time or content changed in either folder.
  EXPECT_EQ(Snapshot(dst.path()), destBefore);
  EXPECT_EQ(Snapshot(state.path()), stateBefore);

  // A second dry run sees the same, and the real job then does just that.
  EXPECT_EQ(Travix({"--delete", "--dry-run"}).out, dry.out);
  auto real = Travix({"--delete"});
  EXPECT_EQ(real.status, 0) << real.out << real.err;
  EXPECT_EQ(Lines(real.out).back(), "ok: 2 put, 1 moved, 1 deleted");
  // After the real job, the destination tree is expected to match the source tree.
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));
}

TEST_F(DryRunCli, ShowsWhatTheDeleteLimitHoldsBack) {
  WriteFile(S("a"), "1");
  WriteFile(S("b"), "22");
  WriteFile(S("c"), "333");
  // Without --delete, this first job still copies a, b and c.
  ASSERT_EQ(Travix({}).status, 0);
  ASSERT_EQ(std::remove(S("a").c_str()), 0);
  ASSERT_EQ(std::remove(S("b").c_str()), 0);
  WriteFile(S("d"), "4444");

  const auto destBefore = Snapshot(dst.path());
  // Two deletions (a and b) against a limit of 1 means both are held back, not just one.
  auto dry = Travix({"--delete", "--max-delete", "1", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const auto lines = Lines(dry.out);
  // Five lines: the put of d, two held-back deletions, the limit summary, and the totals.
  ASSERT_EQ(lines.size(), 5u) << dry.out;
  EXPECT_EQ(lines[0], "Put " + S("d") + " => " + D("d") + " (4 bytes)");
  // The base comes from the log, in no fixed order.
  EXPECT_THAT((std::vector<std::string>{lines[1], lines[2]}),
              ::testing::UnorderedElementsAre("Held back: Delete " + D("a") + " (1 bytes)",
                                              "Held back: Delete " + D("b") + " (2 bytes)"));
  EXPECT_THAT(lines[3], HasSubstr("Held back: Sync: 2 delete(s) held back"));
  EXPECT_THAT(lines[3], HasSubstr("the limit is 1"));
  EXPECT_EQ(lines[4], "dry run: 1 put (4 bytes), 0 moved, 0 deleted, 2 held back; nothing changed");
  EXPECT_EQ(Snapshot(dst.path()), destBefore);
}

TEST_F(DryRunCli, FirstJobCreatesNoStateFolder) {
  WriteFile(S("only.txt"), "x");
  const std::string missing = state.path() + "/not-yet";
  // RunTravix is called directly so that --state can point to a folder that does not exist yet,
  // and the destination to a missing subfolder.
  auto dry = RunTravix({"--dry-run", "--state", missing, src.path(), dst.path() + "/sub"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(Lines(dry.out),
              ElementsAre("Put " + S("only.txt") + " => " + dst.path() + "/sub/only.txt (1 bytes)",
                          "dry run: 1 put (1 bytes), 0 moved, 0 deleted, 0 held back; "
                          "nothing changed"));
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(dst.path() + "/sub"));
  // The parent state folder stays empty, so the dry run wrote nothing beside the missing folder
  // either.
  EXPECT_TRUE(Snapshot(state.path()).empty());
}

}  // namespace
}  // namespace zendry::enginetest
