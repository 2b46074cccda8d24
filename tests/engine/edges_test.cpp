// The mirror at its edges, through the travix program on real folders:
// folders that cannot be read, modes, links, replacements of a file by a
// folder and back, keys longer than a destination root leaves room for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "engine_fixture.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

class Edges : public ::testing::Test {
 protected:
  ProgramResult Sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--delete", "--state", state.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source.empty() ? src.path() : source);
    args.push_back(dst.path());
    return RunTravix(args);
  }
  std::string S(const std::string& k) { return src.path() + "/" + k; }
  std::string D(const std::string& k) { return dst.path() + "/" + k; }

  TempDir src, dst, state;
  std::string source;  // the source address when not src's bare path
};

// A folder the user cannot read (root reads every folder, so the case
// needs another user): left out with one warning naming it, nothing under
// it deleted, the rest synced, the job ok; once readable again it is synced.
TEST_F(Edges, AnUnreadableFolderIsLeftOutWithAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a folder of mode 0000";
  WriteFile(S("a.txt"), "a");
  WriteFile(S("locked/in.txt"), "in");
  WriteFile(S("locked/gone.txt"), "gone");
  ASSERT_EQ(Sync().status, 0);
  fs::remove(S("locked/gone.txt"));
  fs::remove(S("a.txt"));
  WriteFile(S("b.txt"), "b");
  ASSERT_EQ(::chmod(S("locked").c_str(), 0), 0);
  auto r = Sync();
  ::chmod(S("locked").c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("left out unreadable folder \"" + S("locked") + "\""));
  EXPECT_THAT(r.err, HasSubstr("Permission denied"));
  EXPECT_EQ(r.out, "Put " + S("b.txt") + " => " + D("b.txt") + "\nDelete " + D("a.txt") +
                       "\nok: 1 put, 0 moved, 1 deleted\n");
  EXPECT_EQ(ReadFile(D("locked/gone.txt")), "gone");
  EXPECT_EQ(ReadFile(D("locked/in.txt")), "in");

  r = Sync();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(D("locked/gone.txt")));
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));
  EXPECT_EQ(Sync().out, "ok: nothing to do\n");
}

// The permission bits of `path` (links followed), or -1.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A change of mode alone reaches the mirror, set in place (the copy keeps
// its identity: nothing is copied again), and the next job has nothing to do.
TEST_F(Edges, AChangeOfModeAloneIsSetOnTheCopy) {
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* key;
    mode_t before, after;
  };
  const Case cases[] = {
      {"secret.txt", 0644, 0600},
      {"run.sh", 0644, 0755},
      {"d/shared.txt", 0600, 0640},
      {"d/e/locked.txt", 0755, 0400},
  };
  for (const Case& c : cases) {
    WriteFile(S(c.key), c.key);
    ASSERT_EQ(::chmod(S(c.key).c_str(), c.before), 0);
  }
  auto first = Sync();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::map<std::string, ino_t> inodes;
  for (const Case& c : cases) {
    EXPECT_EQ(ModeOf(D(c.key)), static_cast<int>(c.before)) << c.key;
    inodes[c.key] = InodeOf(D(c.key));
    ASSERT_EQ(::chmod(S(c.key).c_str(), c.after), 0);
  }
  auto second = Sync();
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("ok: 4 put"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ModeOf(D(c.key)), static_cast<int>(c.after));
    EXPECT_EQ(InodeOf(D(c.key)), inodes[c.key]) << "set in place, not copied";
    EXPECT_EQ(ReadFile(D(c.key)), c.key);
  }
  EXPECT_EQ(Sync().out, "ok: nothing to do\n");
  // A copy gone from the destination is copied again, with the new mode.
  fs::remove(D("secret.txt"));
  ASSERT_EQ(::chmod(S("secret.txt").c_str(), 0640), 0);
  auto third = Sync();
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(ReadFile(D("secret.txt")), "secret.txt");
  EXPECT_EQ(ModeOf(D("secret.txt")), 0640);
  ::umask(oldMask);
}

// In the default link mode a link to a file is copied with its target's
// content: an edit of the target is an edit of the copy, and a link that
// becomes a file, or a file that becomes a link, is a change.
TEST_F(Edges, ALinkToAFileFollowsItsTarget) {
  TempDir outside;
  WriteFile(outside.Sub("target.txt"), "one");
  WriteFile(outside.Sub("other.txt"), "other content");
  SetMtime(outside.Sub("target.txt"), 1000000000);
  fs::create_symlink(outside.Sub("target.txt"), S("link.txt"));
  WriteFile(S("plain.txt"), "plain");
  ASSERT_EQ(Sync().status, 0);
  EXPECT_EQ(ReadFile(D("link.txt")), "one");

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string key, want;
  };
  const Step steps[] = {
      {"the target is edited", [&] { WriteFile(outside.Sub("target.txt"), "two, longer"); },
       "link.txt", "two, longer"},
      {"the target is edited, same size",
       [&] {
         WriteFile(outside.Sub("target.txt"), "TWO, LONGER");
         SetMtime(outside.Sub("target.txt"), 1100000000);
       },
       "link.txt", "TWO, LONGER"},
      {"the link becomes a file",
       [&] {
         fs::remove(S("link.txt"));
         WriteFile(S("link.txt"), "a file now");
       },
       "link.txt", "a file now"},
      {"a file becomes a link",
       [&] {
         fs::remove(S("plain.txt"));
         fs::create_symlink(outside.Sub("other.txt"), S("plain.txt"));
       },
       "plain.txt", "other content"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    auto r = Sync();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(D(s.key)), s.want);
    EXPECT_EQ(Sync().out, "ok: nothing to do\n");
  }
}

}  // namespace
}  // namespace zendry::enginetest
