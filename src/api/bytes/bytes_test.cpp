/*
 * Drives one reader over ten bytes through seeks in which each step starts from the position the
 * previous step left, then reads it out to EOF.
 */
#include "api/bytes/bytes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zendry::bytes {
namespace {

TEST(BytesReaderTest, SeekAndRead) {
  Reader r("0123456789");
  struct Step {
    const char* name;
    int64_t off;
    int whence;
    int64_t want;
    bool fails;
  };
  // The failing steps keep the position at 10, the clamp left by "past end clamps".
  const Step steps[] = {
      {"from start", 3, 0, 3, false},  {"from position", 2, 1, 5, false},
      {"from end", -1, 2, 9, false},   {"past end clamps", 5, 2, 10, false},
      {"negative fails", -11, 2, 10, true}, {"bad whence fails", 0, 3, 10, true},
      {"back to 4", 4, 0, 4, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto res = r.Seek(s.off, s.whence);
    EXPECT_EQ(static_cast<bool>(res.err), s.fails);
    if (s.fails) { EXPECT_EQ(res.err.Code(), EINVAL); }
    EXPECT_EQ(res.pos, s.want);
  }
  // After "back to 4", 6 of the 10 bytes remain unread.
  EXPECT_EQ(r.Len(), 6);
  EXPECT_EQ(r.Bytes(), "456789");
  char buf[4];
  auto rd = r.Read(buf, 4);
  EXPECT_EQ(std::string(buf, rd.n), "4567");
  rd = r.Read(buf, 4);
  EXPECT_EQ(std::string(buf, rd.n), "89");
  rd = r.Read(buf, 4);
  EXPECT_EQ(rd.n, 0u);
  EXPECT_EQ(rd.err, io::ErrEOF);
  // A zero-length read gives neither data nor EOF.
  EXPECT_EQ(r.Read(buf, 0).err, Error());
  r.SeekToBegin();
  EXPECT_EQ(r.Len(), 10);
}

}  // namespace
}  // namespace zendry::bytes
