/*
 * Checks the byte layout of Encode. Also checks that FileIno gives one text whether the identity
 * comes from walk information, from a Stat by path, or, through Fstat, from an open descriptor.
 */
#include "stg/local/ino/ino.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/base64/base64.h"
#include "testutil/testutil.h"

namespace zendry::ino {
namespace {

TEST(Ino, EncodeLayout) {
  // Index low word, high word, folded device, each little-endian.
  const Id id{0x0000000504030201ULL, 0x0000000000000a0bULL};
  std::string raw;
  ASSERT_TRUE(base64::UrlDecode(Encode(id), &raw));
  const std::string want("\x01\x02\x03\x04\x05\x00\x00\x00\x0b\x0a\x00\x00", 12);
  EXPECT_EQ(raw, want);
  // Twelve bytes make sixteen base64 characters, with no padding.
  EXPECT_EQ(Encode(id).size(), 16u);
  // Devices that differ only in their high bits still give different texts.
  EXPECT_NE(Encode(Id{1, 1}), Encode(Id{1, 1 | (1ULL << 40)}));
}

TEST(Ino, FileInoFromWalkInfoOrStat) {
  testutil::TempDir d;
  testutil::WriteFile(d.Sub("f"), "x");
  env::Env& files = *env::Env::Default();
  env::FileInfo info;
  ASSERT_FALSE(files.LinkStat(d.Sub("f"), &info));
  InoResult fromInfo = FileIno(files, d.Sub("f"), info);
  ASSERT_FALSE(fromInfo.err);

  env::FileInfo noId = info;
  // With hasId cleared, FileIno falls back to a Stat of the path.
  noId.hasId = false;
  InoResult fromStat = FileIno(files, d.Sub("f"), noId);
  ASSERT_FALSE(fromStat.err);
  EXPECT_EQ(fromStat.ino, fromInfo.ino);

  const int fd = ::open(d.Sub("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  IdResult byFd = Fstat(fd);
  ::close(fd);
  ASSERT_FALSE(byFd.err);
  EXPECT_EQ(Encode(byFd.id), fromInfo.ino);

  EXPECT_EQ(FileIno(files, d.Sub("missing"), noId).err.Code(), ENOENT);
}

}  // namespace
}  // namespace zendry::ino
