#include "apps/zendrycli/journal.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zendry::zendrycli {
namespace {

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
