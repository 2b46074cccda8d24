/*
 * Tests SaveConf and ReadConf on real files in a temporary folder. A missing file is made from the
 * dialog's fields, a usable one is edited in place, and a broken one is refused and left
 * untouched. A failure injected at one file step leaves the file as it was, with no temporary file
 * beside it. The ConfFile fixture gives each test its own folder and one path. FaultEnv wraps the
 * default env so that a chosen operation fails at a chosen call.
 */
#include "service/tray/conffile.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

namespace fs = std::filesystem;
using confedit::Fields;

class ConfFile : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Sub("zendry.conf"); }
  testutil::TempDir dir_;
  const Fields edited_{"AK", "SK", "/src", "bk", ""};
};

TEST_F(ConfFile, AMissingFileIsMadeFromTheDialog) {
  // An empty shown set is what the dialog holds for a missing file, and the result must equal
  // NewFile byte for byte.
  ConfSaved s = SaveConf(*env::Env::Default(), Path(), {}, edited_);
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(testutil::ReadFile(Path()), confedit::NewFile(edited_));
}

TEST_F(ConfFile, AUsableFileIsEdited) {
  const std::string text = "{\"up_host\": \"h\", \"access_key\": \"old\"} # kept\n";
  testutil::WriteFile(Path(), text);
  const Fields shown{"old", "", "", "", ""};
  Fields edited = shown;
  edited.AccessKey = "new";
  ConfSaved s = SaveConf(*env::Env::Default(), Path(), shown, edited);
  ASSERT_FALSE(s.err) << s.err.Text();
  // Only the access key's value changes: the key order, the other value and the trailing comment
  // all stay as written.
  EXPECT_EQ(testutil::ReadFile(Path()), "{\"up_host\": \"h\", \"access_key\": \"new\"} # kept\n");
}

TEST_F(ConfFile, ABrokenFileIsRefusedSayingWhereAndLeftByteForByte) {
  // A missing comma after the secret key; hand-added hosts below it.
  const std::string broken =
      "{\n  \"access_key\": \"AK\",\n  \"secret_key\": \"TOPSECRET\"\n  \"up_host\": \"http://h\", # mine\n"
      "  \"rs_host\": \"http://r\"\n}\n";
  testutil::WriteFile(Path(), broken);
  ConfSaved s = SaveConf(*env::Env::Default(), Path(), {}, edited_);
  ASSERT_TRUE(s.err);
  EXPECT_NE(s.err.Text().find("第 4 行"), std::string::npos) << s.err.Text();
  EXPECT_NE(s.err.Text().find("编辑配置文件"), std::string::npos) << s.err.Text();
  // The refusal must not quote the file's content, which holds the secret key.
  EXPECT_EQ(s.err.Text().find("TOPSECRET"), std::string::npos) << s.err.Text();
  EXPECT_EQ(testutil::ReadFile(Path()), broken);
  // Only zendry.conf is in the folder, so no temporary file was made before the refusal.
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename(), "zendry.conf");

  // Mended by hand, the same OK saves and keeps what the user wrote.
  std::string mended = broken;
  // The comma goes right before the newline that opens the up_host line, which puts it at the end
  // of the secret_key line.
  mended.insert(mended.find("\n  \"up_host\""), ",");
  testutil::WriteFile(Path(), mended);
  // With an empty shown set, the hand-added hosts, their comment and the secret key must all come
  // through the edit unchanged.
  s = SaveConf(*env::Env::Default(), Path(), {}, Fields{"", "", "", "bk", ""});
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_NE(s.text.find("\"up_host\": \"http://h\", # mine"), std::string::npos) << s.text;
  EXPECT_NE(s.text.find("\"rs_host\": \"http://r\""), std::string::npos) << s.text;
  EXPECT_NE(s.text.find("\"secret_key\": \"TOPSECRET\""), std::string::npos) << s.text;
}

// Each case fails the first call of one env operation with EIO. The file is usable, so the save
// runs through the read, the link lookup, the write, the flush and the rename.
TEST_F(ConfFile, AFailureLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    env::Op op;
    int n;
  };
  const std::string usable = "{\"access_key\": \"old\"}";
  const Case cases[] = {
      {"edited file cannot be written", usable, env::Op::kWrite, 1},
      {"edited file cannot be flushed", usable, env::Op::kSync, 1},
      {"edited file cannot be renamed into place", usable, env::Op::kRename, 1},
      {"file cannot be read", usable, env::Op::kOpenRead, 1},
      {"file cannot be looked at for a link", usable, env::Op::kStat, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case, so a file left by an earlier case cannot hide or fake a
    // stray temporary file.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    testutil::WriteFile(Path(), c.text);
    env::FaultEnv fenv(env::Env::Default());
    fenv.FailAt(c.op, c.n, Error::Sys(EIO));
    // The shown access key matches the file's "old", so the file counts as usable and the save
    // gets as far as the failing step.
    ConfSaved s = SaveConf(fenv, Path(), {"old", "", "", "", ""}, edited_);
    EXPECT_TRUE(s.err);
    EXPECT_EQ(testutil::ReadFile(Path()), c.text);
    // No stray temporary file.
    for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename(), "zendry.conf");
  }
  // A folder given as the path must yield an error rather than text.
  EXPECT_TRUE(ReadConf(*env::Env::Default(), dir_.path()).err) << "a folder is no file";
}

}  // namespace
}  // namespace zendry::tray
