#include "service/tray/conffile.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

namespace fs = std::filesystem;
using confedit::Fields;

std::string Slurp(const std::string& path) {
  std::string s;
  EXPECT_FALSE(env::ReadFile(*env::Env::Default(), path, 1 << 20, &s)) << path;
  return s;
}

class ConfFile : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Sub("zendry.conf"); }
  testutil::TempDir dir_;
  const Fields edited_{"AK", "SK", "/src", "bk", ""};
};

TEST_F(ConfFile, AMissingFileIsMadeFromTheDialog) {
  ConfSaved s = SaveConf(*env::Env::Default(), Path(), {}, edited_, "20261216-101010");
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_TRUE(s.brokenCopy.empty());
  EXPECT_EQ(Slurp(Path()), confedit::NewFile(edited_));
}

TEST_F(ConfFile, AUsableFileIsEdited) {
  const std::string text = "{\"up_host\": \"h\", \"access_key\": \"old\"} # kept\n";
  testutil::WriteFile(Path(), text);
  const Fields shown{"old", "", "", "", ""};
  Fields edited = shown;
  edited.AccessKey = "new";
  ConfSaved s = SaveConf(*env::Env::Default(), Path(), shown, edited, "x");
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(Slurp(Path()), "{\"up_host\": \"h\", \"access_key\": \"new\"} # kept\n");
}

TEST_F(ConfFile, ABrokenFileIsKeptAsADatedCopyFirst) {
  const std::string broken = "{\"tasks\": [] \"secret_key\": \"S\"}";
  for (const char* copy : {"zendry.conf.broken-20261216-101010", "zendry.conf.broken-20261216-101010-2"}) {
    SCOPED_TRACE(copy);
    testutil::WriteFile(Path(), broken);
    ConfSaved s = SaveConf(*env::Env::Default(), Path(), {}, edited_, "20261216-101010");
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(s.brokenCopy, dir_.Sub(copy));
    EXPECT_EQ(Slurp(dir_.Sub(copy)), broken);
    EXPECT_EQ(Slurp(Path()), confedit::NewFile(edited_));
  }
}

TEST_F(ConfFile, AFailureLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    env::Op op;
    int n;
  };
  const std::string broken = "{ broken";
  const std::string usable = "{\"access_key\": \"old\"}";
  const Case cases[] = {
      {"copy cannot be opened", broken, env::Op::kOpenWrite, 1},
      {"copy cannot be flushed", broken, env::Op::kSync, 1},
      {"new file cannot be written after the copy", broken, env::Op::kWrite, 2},
      {"edited file cannot be renamed into place", usable, env::Op::kRename, 1},
      {"file cannot be read", usable, env::Op::kOpenRead, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    testutil::WriteFile(Path(), c.text);
    env::FaultEnv fenv(env::Env::Default());
    fenv.FailAt(c.op, c.n, Error::Sys(EIO));
    ConfSaved s = SaveConf(fenv, Path(), {"old", "", "", "", ""}, edited_, "t");
    EXPECT_TRUE(s.err);
    EXPECT_EQ(Slurp(Path()), c.text);
    // No stray temporary file; a copy only where one was completed.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "zendry.conf" || (name == "zendry.conf.broken-t" && c.op == env::Op::kWrite)) << name;
    }
  }
  EXPECT_TRUE(ReadConf(*env::Env::Default(), dir_.path()).err) << "a folder is no file";
}

}  // namespace
}  // namespace zendry::tray
