#include "sync/changelog/v1/v1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/changelog/changelog.h"
#include "testutil/testutil.h"

namespace zendry::changelog::v1 {
namespace {

using ::testing::HasSubstr;
using testutil::Exists;
using testutil::TempDir;
using testutil::WriteFile;

class V1Test : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(std::make_shared<io::StringWriter>()); }
  void TearDown() override { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  TempDir dir;
  // The identities a listing of the source would give.
  std::map<std::string, std::string> listed = {{"a.txt", "AAAAAAAAAAAAAAAA"}};
  IdentityFn identityOf = [this](const std::string& key) {
    auto it = listed.find(key);
    return it == listed.end() ? std::string() : it->second;
  };
  std::string v1name = dir.Sub("old.log");
  std::string clname = dir.Sub("new.log");
};

TEST_F(V1Test, ConvertsRecordsWithIdentities) {
  WriteFile(v1name,
            "#domains x y\n"
            "100 3 a.txt\r\n"
            "200 5 dir/with two  spaces\n"
            "300 6 a.txt\n");  // replaces the first record of a.txt
  ASSERT_FALSE(Convert(v1name, clname, false, identityOf));
  EXPECT_TRUE(Exists(v1name));
  auto r = changelog::Open(clname);
  ASSERT_FALSE(r.err);
  std::map<std::string, proto::EntryRef> got;
  for (const auto& e : r.base) got[e->Key] = e;
  ASSERT_EQ(got.size(), 2u);
  const auto& a = got.at("a.txt");
  EXPECT_EQ(a->EditTime, 300);
  EXPECT_EQ(a->Fsize, 6);
  // A file the source still has keeps the identity its listing gives it.
  EXPECT_EQ(a->Ino, "AAAAAAAAAAAAAAAA");
  // A file gone from the folder gets a random identity of the same form.
  const auto& gone = got.at("dir/with two  spaces");
  EXPECT_EQ(gone->EditTime, 200);
  EXPECT_EQ(gone->Ino.size(), 16u);
  EXPECT_NE(gone->Ino, a->Ino);
}

// A record of the empty key (no file can have it) is left out with a
// warning; the rest converts, so the conversion does not fail for ever.
TEST_F(V1Test, AKeyNoRecordCanHoldIsLeftOut) {
  WriteFile(v1name, "1 1 \n100 3 a.txt\n");
  ASSERT_FALSE(Convert(v1name, clname, true, identityOf));
  EXPECT_FALSE(Exists(v1name));
  auto r = changelog::Open(clname);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.base.size(), 1u);
  EXPECT_EQ(r.base[0]->Key, "a.txt");
}

TEST_F(V1Test, FdeleteRemovesDataFile) {
  WriteFile(v1name, "1 2 k\n");
  ASSERT_FALSE(Convert(v1name, clname, true, identityOf));
  EXPECT_FALSE(Exists(v1name));
}

TEST_F(V1Test, FailuresWriteNothing) {
  struct Case {
    const char* name;
    const char* content;  // null: no data file
    std::string step;
  };
  const Case cases[] = {
      {"no data file", nullptr, "loadDataFile failed: " + v1name},
      {"one space only", "100 3\n", "loadDataFile failed: no editTime or fsize"},
      {"no space", "100\n", "loadDataFile failed: no editTime or fsize"},
      {"bad edit time", "x1 3 k\n", "loadDataFile failed: invalid editTime"},
      {"bad size", "1 3x k\n", "loadDataFile failed: invalid fsize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(v1name.c_str());
    if (c.content) WriteFile(v1name, c.content);
    Error err = Convert(v1name, clname, true, identityOf);
    ASSERT_TRUE(err);
    EXPECT_THAT(errors::Detail(err), HasSubstr(c.step));
    EXPECT_FALSE(Exists(clname));
    if (c.content) { EXPECT_TRUE(Exists(v1name)); }
  }
  WriteFile(v1name, "1 1 " + std::string(2044, 'k') + "\n");
  auto r = loadDataFile(*env::Env::Default(), v1name);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(errors::Detail(r.err), HasSubstr("loadDataFile failed: " + v1name + " true"));
}

}  // namespace
}  // namespace zendry::changelog::v1
