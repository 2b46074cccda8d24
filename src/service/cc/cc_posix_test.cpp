// The Linux home lookup: HOME, then HOMEDRIVE with HOMEPATH, set through
// setenv and checked with stat for the folder's mode bits (cc_win32_test.cpp
// covers the Windows order, which adds USERPROFILE).
#include "service/cc/cc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace zendry::cc {
namespace {

// Sets the three home variables for one test and puts the old values back.
class HomeEnv {
 public:
  // Only variables that are set get a saved value; an unset one stays empty so the destructor
  // unsets it again instead of leaving a test's value behind.
  HomeEnv() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (const char* v = std::getenv(kNames[i])) saved_[i] = v;
    }
  }
  ~HomeEnv() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  // A null argument unsets its variable, so each case starts from exactly the three values it
  // lists.
  void Set(const char* home, const char* drive, const char* path) {
    const std::array<const char*, 3> values = {home, drive, path};
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (values[i]) {
        ::setenv(kNames[i], values[i], 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr std::array<const char*, 3> kNames = {"HOME", "HOMEDRIVE", "HOMEPATH"};
  std::array<std::optional<std::string>, 3> saved_;
};

TEST(GetConfigDir, PicksTheFirstNonEmptyGroup) {
  testutil::TempDir tmp;
  const std::string t = tmp.path();
  struct Case {
    const char* name;
    std::optional<std::string> home, drive, path;
    std::string want;
  };
  // The last two cases pass because a group's values are concatenated and an unset member adds
  // nothing; "empty home falls through" shows that a set but empty HOME counts as no home.
  const Case cases[] = {
      {"home wins", t + "/h", t + "/d", "/p", t + "/h/.zendry"},
      {"drive and path joined", std::nullopt, t + "/drive", "/users/ann", t + "/drive/users/ann/.zendry"},
      {"empty home falls through", "", t + "/e", "/x", t + "/e/x/.zendry"},
      {"path alone", std::nullopt, std::nullopt, t + "/only", t + "/only/.zendry"},
      {"drive alone", std::nullopt, t + "/dr", std::nullopt, t + "/dr/.zendry"},
  };
  // Declared after the cases and before any Set, so the restore runs when the test ends, after
  // every case.
  HomeEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set(c.home ? c.home->c_str() : nullptr, c.drive ? c.drive->c_str() : nullptr,
            c.path ? c.path->c_str() : nullptr);
    auto r = GetConfigDir("zendry");
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.dir, c.want);
    struct stat st;
    ASSERT_EQ(::stat(c.want.c_str(), &st), 0) << "folder not created";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0077 keeps only the group and other permission bits; all must be clear, as the
    // folder is made with 0700.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "folder open to others";
  }
}

TEST(GetConfigDir, NoHomeGivesErrHomeNotFound) {
  HomeEnv env;
  env.Set(nullptr, nullptr, nullptr);
  auto r = GetConfigDir("zendry");
  EXPECT_EQ(r.dir, "");
  EXPECT_EQ(r.err, ErrHomeNotFound);
  EXPECT_EQ(r.err.Text(), "$HOME not found");
}

TEST(GetConfigDir, ExistingFolderIsKeptAndAFileInTheWayFails) {
  testutil::TempDir tmp;
  HomeEnv env;
  env.Set(tmp.path().c_str(), nullptr, nullptr);
  auto first = GetConfigDir("zendry");
  ASSERT_FALSE(first.err) << first.err.Text();
  testutil::WriteFile(first.dir + "/keep", "x");
  // A second call on an existing folder must succeed and keep its contents.
  auto again = GetConfigDir("zendry");
  EXPECT_FALSE(again.err) << again.err.Text();
  EXPECT_TRUE(testutil::Exists(first.dir + "/keep"));

  // A plain file at the spot the folder would take makes the creation fail; the result still
  // carries the path, and the error text must name it.
  testutil::WriteFile(tmp.Sub(".blocked"), "not a folder");
  auto blocked = GetConfigDir("blocked");
  EXPECT_EQ(blocked.dir, tmp.Sub(".blocked"));
  EXPECT_TRUE(blocked.err);
  EXPECT_NE(blocked.err.Text().find(".blocked"), std::string::npos) << blocked.err.Text();
}

}  // namespace
}  // namespace zendry::cc
