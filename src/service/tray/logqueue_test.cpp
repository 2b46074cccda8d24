#include "service/tray/logqueue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zendry::logview {
namespace {

TEST(LogText, LoggerLinesShowAsOneLineEachAndMessagesKeepTheirLines) {
  struct Case {
    const char* name;
    std::string written;  // what the logger writes
    std::string shown;    // the view's text for it
  };
  const Case cases[] = {
      {"a logged line", "a\n", "a\r\n"},
      {"the empty text", "", "\r\n"},
      {"a chain over three lines", "top\n ==> x ~ y\n ==> z\n", "top\r\n ==> x ~ y\r\n ==> z\r\n"},
      {"a lone carriage return", "a\rb\n", "ab\r\n"},
      {"crlf kept", "a\r\nb\n", "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(c.written), c.written + "\r\n");
    EXPECT_EQ(CrLfLines(TextOf(c.written)), c.shown);
  }
}

// A view whose window thread is the test's: requests are counted, texts
// appended when the test takes them.
class Recorder final : public Target {
 public:
  void PostAppend() override { ++requests; }
  void AppendText(std::string_view v) override { texts.emplace_back(v); }
  int requests = 0;
  std::vector<std::string> texts;
};

TEST(LogQueue, EachTextFromAnotherThreadIsOneRequestOnTheWindowThreadAtOnce) {
  Recorder view;
  auto q = std::make_shared<Queue>(&view);
  auto w = NewWriter(q);
  std::thread([&] {
    EXPECT_FALSE(w->Write("one\n"));
    EXPECT_FALSE(w->Write("two\n"));
  }).join();
  EXPECT_EQ(view.requests, 2);
  EXPECT_TRUE(view.texts.empty()) << "nothing is appended off the window thread";
  // A write on the window thread appends what waits, then itself.
  EXPECT_FALSE(w->Write("three\n"));
  EXPECT_EQ(view.texts, (std::vector<std::string>{"one\n\r\n", "two\n\r\n", "three\n\r\n"}));
  q->Close();
  std::thread([&] { EXPECT_FALSE(w->Write("late\n")); }).join();
  EXPECT_EQ(view.requests, 2) << "a closed queue posts nothing";
  EXPECT_EQ(q->size(), 0u);
}

}  // namespace
}  // namespace zendry::logview
