// Saving zendry.conf through a symbolic link: links are a POSIX habit
// (settings kept in one folder of their own and linked in).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/tray/conffile.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

namespace fs = std::filesystem;
using confedit::Fields;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ConfFileLink : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Sub("zendry.conf"); }
  testutil::TempDir dir_;
};

TEST_F(ConfFileLink, ASymbolicLinkIsSavedThroughAndKept) {
  // zendry.conf kept with the user's other settings files, linked in.
  const std::string usable = "{\"access_key\": \"old\", \"up_host\": \"http://h\"}\n";
  struct Case {
    const char* name;
    std::string target;                  // the link's text
    std::string file;                    // the file it leads to, for the test to read
    std::vector<std::string> moreLinks;  // pairs: link name, link text
    bool exists;
  };
  const Case cases[] = {
      {"absolute", dir_.Sub("dot/zendry.conf"), dir_.Sub("dot/zendry.conf"), {}, true},
      {"relative", "dot/zendry.conf", dir_.Sub("dot/zendry.conf"), {}, true},
      {"link to a link", "dot/link", dir_.Sub("dot/sub/zendry.conf"), {"dot/link", "sub/zendry.conf"}, true},
      {"target not made yet", "dot/zendry.conf", dir_.Sub("dot/zendry.conf"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.Sub("dot/sub"));
    ASSERT_EQ(::symlink(c.target.c_str(), Path().c_str()), 0);
    for (size_t i = 0; i + 1 < c.moreLinks.size(); i += 2) {
      ASSERT_EQ(::symlink(c.moreLinks[i + 1].c_str(), dir_.Sub(c.moreLinks[i]).c_str()), 0);
    }
    if (c.exists) testutil::WriteFile(c.file, usable);
    const Fields shown = c.exists ? Fields{"old", "", "", "", ""} : Fields{};
    Fields edited = shown;
    edited.AccessKey = "new";
    ConfSaved s = SaveConf(*env::Env::Default(), Path(), shown, edited);
    ASSERT_FALSE(s.err) << s.err.Text();
    ASSERT_TRUE(fs::is_symlink(Path()));
    EXPECT_EQ(fs::read_symlink(Path()).string(), c.target);
    EXPECT_EQ(testutil::ReadFile(c.file), c.exists ? "{\"access_key\": \"new\", \"up_host\": \"http://h\"}\n" : s.text);
    EXPECT_NE(testutil::ReadFile(Path()).find("\"new\""), std::string::npos);
    EXPECT_EQ(ModeOf(c.file), 0600u);
    // Nothing left beside the link or the file.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    for (const auto& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
  }
}

// What SaveConf writes holds the secret key, so it is its owner's alone,
// even where the old file was readable by others.
TEST(ConfFilePosix, WhatIsSavedIsReadableByItsOwnerOnly) {
  const Fields edited{"AK", "SK", "/src", "bk", ""};
  struct Case {
    const char* name;
    const char* old;       // null: no file yet
    const char* shownKey;  // the access key the dialog showed
  };
  const Case cases[] = {
      {"a new file", nullptr, ""},
      {"an edited file", "{\"access_key\": \"old\"}", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Sub("zendry.conf");
    if (c.old) {
      testutil::WriteFile(path, c.old);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    const Fields shown{c.shownKey, "", "", "", ""};
    ConfSaved s = SaveConf(*env::Env::Default(), path, shown, edited);
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(ModeOf(path), 0600u);
  }
}

}  // namespace
}  // namespace zendry::tray
