// JOURNAL_STREAM names the journal's socket by a POSIX device and inode
// number (wider than Windows' dev_t and ino_t), and exists only there.
#include <gtest/gtest.h>

#include "apps/zendrycli/journal.h"

namespace zendry::zendrycli {
namespace {

TEST(JournalStreamNames, OnlyTheExactDeviceAndInode) {
  struct Case {
    const char* value;
    bool want;
  };
  // The stream in question: device 2049, inode 123456.
  const Case cases[] = {
      {"2049:123456", true},
      {"2049:123457", false},    // another inode
      {"2050:123456", false},    // another device
      {"123456:2049", false},    // swapped
      {"", false},
      {":", false},
      {"2049:", false},
      {":123456", false},
      {"2049", false},
      {" 2049:123456", false},
      {"2049:123456\n", false},
      {"+2049:123456", false},
      {"2049:-123456", false},
      {"2049:123456:7", false},
      {"0x801:123456", false},
      {"2049:18446744073709551616123456", false},  // overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(JournalStreamNames(c.value, 2049, 123456), c.want);
  }
  EXPECT_TRUE(JournalStreamNames("18446744073709551615:0", static_cast<dev_t>(-1), 0));
}

}  // namespace
}  // namespace zendry::zendrycli
