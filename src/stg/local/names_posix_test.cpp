#include <gtest/gtest.h>

#include "base/io/io.h"
#include "stg/local/local.h"
#include "stg/local/names.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// A Linux folder holds what a Windows folder cannot, and tells case apart:
// the platform's rules refuse nothing.
TEST(PosixNames, EveryNameIsHeldAndCaseCounts) {
  TempDir d;
  NewResult r = New(d.path());
  ASSERT_FALSE(r.err);
  Storage& s = *r.storage;
  for (const char* key : {"a:b.txt", "CON", "nul.txt", "x.", "sub /f", "a.txt", "A.txt"}) {
    SCOPED_TRACE(key);
    auto e = std::make_shared<proto::Entry>();
    e->Key = key;
    io::StringReader data(key);
    ASSERT_FALSE(s.Put(e, data, ""));
    EXPECT_EQ(ReadFile(d.Sub(key)), key);
  }
  ASSERT_FALSE(s.Delete("a.txt"));
  EXPECT_EQ(ReadFile(d.Sub("A.txt")), "A.txt");
}

}  // namespace
}  // namespace zendry::local
