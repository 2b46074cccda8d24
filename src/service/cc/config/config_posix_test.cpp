// FIFOs exist only on POSIX: a configuration path naming one must be refused
// at once, not block the program on an open that waits for a writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "service/cc/config/config.h"
#include "testutil/testutil.h"

namespace zendry::config {

struct FifoRec {
  std::string Name;
};

Error DecodeJson(const Json& j, FifoRec& r, std::string_view where) {
  const Field fields[] = {
      {"name", [&](const Json& v, const std::string& w) { return DecodeString(v, r.Name, w); }},
  };
  return DecodeFields(j, fields, where);
}

namespace {

TEST(LoadFile, RefusesFifosWithoutHanging) {
  testutil::TempDir tmp;
  ASSERT_EQ(::mkfifo(tmp.Sub("fifo").c_str(), 0600), 0);
  FifoRec got;
  Error err = LoadFile(got, tmp.Sub("fifo"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("fifo"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace zendry::config
