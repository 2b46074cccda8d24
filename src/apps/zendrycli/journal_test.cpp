#include "apps/zendrycli/journal.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zendry::zendrycli {
namespace {

TEST(JournalStreamNames, OnlyTheExactDeviceAndInode) {
  struct Case {
    const char* value;
    bool want;
  };
  // The stream in question: device 2049, inode 12345 (a Windows ino_t has 16 bits).
  const Case cases[] = {
      {"2049:12345", true},
      {"2049:12346", false},    // another inode
      {"2050:12345", false},    // another device
      {"12345:2049", false},    // swapped
      {"", false},
      {":", false},
      {"2049:", false},
      {":12345", false},
      {"2049", false},
      {" 2049:12345", false},
      {"2049:12345\n", false},
      {"+2049:12345", false},
      {"2049:-12345", false},
      {"2049:12345:7", false},
      {"0x801:12345", false},
      {"2049:18446744073709551616123456", false},  // overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(JournalStreamNames(c.value, 2049, 12345), c.want);
  }
  EXPECT_TRUE(JournalStreamNames("18446744073709551615:0", static_cast<dev_t>(-1), 0));
}

// Fails every write with EPIPE, as a stream whose reader went away.
class BrokenWriter final : public io::Writer {
 public:
  Error Write(std::string_view) override {
    ++calls;
    return Error::Sys(EPIPE);
  }
  int calls = 0;
};

TEST(Tee, WritesBothAndReportsOnlyThePrimary) {
  auto file = std::make_shared<io::StringWriter>();
  auto journal = std::make_shared<io::StringWriter>();
  auto tee = Tee(file, journal);
  EXPECT_FALSE(tee->Write("one\n"));
  EXPECT_FALSE(tee->Write("two\n"));
  EXPECT_EQ(file->str(), "one\ntwo\n");
  EXPECT_EQ(journal->str(), "one\ntwo\n");

  // A broken journal neither fails nor stops the log file.
  auto broken = std::make_shared<BrokenWriter>();
  auto toBroken = Tee(file, broken);
  EXPECT_FALSE(toBroken->Write("three\n"));
  EXPECT_EQ(file->str(), "one\ntwo\nthree\n");
  EXPECT_EQ(broken->calls, 1);

  // A failing log file is reported, and the journal still gets the line.
  auto failing = std::make_shared<BrokenWriter>();
  auto toJournal = Tee(failing, journal);
  EXPECT_EQ(toJournal->Write("four\n"), Error::Sys(EPIPE));
  EXPECT_EQ(journal->str(), "one\ntwo\nfour\n");
}

}  // namespace
}  // namespace zendry::zendrycli
