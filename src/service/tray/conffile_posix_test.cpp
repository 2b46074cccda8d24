// The mode bits of what SaveConf writes: the file and a broken file's copy
// hold the secret key, so both are its owner's alone, even where the old
// file was readable by others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "service/tray/conffile.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ConfFilePosix, WhatIsSavedIsReadableByItsOwnerOnly) {
  const confedit::Fields edited{"AK", "SK", "/src", "bk", ""};
  struct Case {
    const char* name;
    const char* old;  // null: no file yet
    const char* copy;  // the broken file's copy, or null
    const char* shownKey;  // the access key the dialog showed
  };
  const Case cases[] = {
      {"a new file", nullptr, nullptr, ""},
      {"an edited file", "{\"access_key\": \"old\"}", nullptr, "old"},
      {"a broken file and its copy", "{\"tasks\": [] \"secret_key\": \"S\"}", "zendry.conf.broken-t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Sub("zendry.conf");
    if (c.old) {
      testutil::WriteFile(path, c.old);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    const confedit::Fields shown{c.shownKey, "", "", "", ""};
    ConfSaved s = SaveConf(*env::Env::Default(), path, shown, edited, "t");
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(ModeOf(path), 0600u);
    if (c.copy) {
      EXPECT_EQ(ModeOf(dir.Sub(c.copy)), 0600u);
    }
  }
}

}  // namespace
}  // namespace zendry::tray
