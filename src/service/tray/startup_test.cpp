/*
 * Tests the start-up helpers with fakes. A Collect writer records text and fails on demand. A
 * counting take function stands in for the lock. A fake clock moves only when the sleeper is
 * called. A map-backed getenv stands in for the environment, so no real time passes and no real
 * lock or environment variable is used.
 */
#include "service/tray/startup.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zendry::tray {
namespace {

// A writer that collects lines and can be told to fail.
class Collect final : public io::Writer {
 public:
  Error Write(std::string_view d) override {
    std::lock_guard<std::mutex> g(mu_);
    // The failure comes before the append, so a refused write leaves text_ unchanged.
    if (fail) return Error::New("disk full");
    text_.append(d);
    return {};
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Restart, OnlyALoneRestartArgumentCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool restart;
  };
  const Case cases[] = {
      {"no argument", {"zendry"}, false},
      {"restart", {"zendry", "--restart"}, true},
      {"restart and more", {"zendry", "--restart", "x"}, false},
      {"another argument", {"zendry", "--other"}, false},
      {"restart second", {"zendry", "x", "--restart"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRestart(c.args), c.restart);
  }
}

TEST(Restart, TheLockIsTakenLikeAnyStartWaitingBrieflyAfterARestart) {
  using namespace std::chrono_literals;
  const Error held = Error::Sys(EWOULDBLOCK);
  struct Case {
    const char* name;
    bool restarted;
    int heldFor;        // tries that find the lock held
    Error other;        // an error other than "held" on the first try
    int wantTries;
    bool wantLocked;
  };
  // With a 5000ms patience and 100ms steps, a lock that is never released is tried at t = 0, 100,
  // …, 5000, which makes 51 tries. The try at 5000 meets the deadline and returns the held error.
  const Case cases[] = {
      {"free at once", true, 0, {}, 1, true},
      {"a plain start does not wait", false, 3, {}, 1, false},
      {"released while waiting", true, 10, {}, 11, true},
      {"never released: gives up after the patience", true, 1000, {}, 51, false},
      {"another error does not wait", true, 0, Error::Sys(EACCES), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock starts at its epoch and moves only by the sleeper's steps, so the count of tries
    // is exact.
    auto t = std::chrono::steady_clock::time_point{};
    int tries = 0;
    Error err = TakeLock(
        [&]() -> Error {
          ++tries;
          // A set error fails every try, yet only one is made, because TakeLock does not retry an
          // error other than EWOULDBLOCK.
          if (c.other) return c.other;
          // The first heldFor tries find the lock held; the next one gets it, so 10 held tries
          // give 11.
          return tries <= c.heldFor ? held : Error();
        },
        c.restarted, 5000ms, [&] { return t; }, [&](std::chrono::milliseconds d) { t += d; });
    EXPECT_EQ(tries, c.wantTries);
    EXPECT_EQ(!err, c.wantLocked);
    if (err && !c.other) {
      // Giving up returns take's own EWOULDBLOCK error, not one wrapped around it.
      EXPECT_EQ(err, held);
    }
  }
}

TEST(MultiWriter, StopsAtTheFirstWriterThatFails) {
  auto a = std::make_shared<Collect>(), b = std::make_shared<Collect>();
  MultiWriter w({a, b});
  EXPECT_FALSE(w.Write("one\n"));
  a->fail = true;
  EXPECT_TRUE(w.Write("two\n"));
  // b has only the first line: a's failure stopped the second write before it reached b.
  EXPECT_EQ(b->text(), "one\n");
}

TEST(WinDir, TheFirstSetVariableElseTheUsualFolder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {"WINDIR", {{"WINDIR", "D:\\Win"}, {"SYSTEMROOT", "E:\\Root"}}, "D:\\Win"},
      {"empty WINDIR", {{"WINDIR", ""}, {"SYSTEMROOT", "E:\\Root"}}, "E:\\Root"},
      {"neither", {}, "C:\\Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = WinDir([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(dir, c.want);
    EXPECT_EQ(NotepadPath(dir), std::string(c.want) + "\\notepad.exe");
  }
}

TEST(ReportWriter, NoneHtmlOrRefused) {
  // Mode 0 never touches configDir, so a folder that does not exist is fine.
  EXPECT_FALSE(ReportWriter(0, "/nonexistent").err);
  EXPECT_NE(ReportWriter(0, "/nonexistent").reporter, nullptr);
  const auto bad = ReportWriter(2, "/nonexistent");
  ASSERT_TRUE(bad.err);
  // For an unknown mode the error is the bare message, with no context wrapped around it.
  EXPECT_EQ(bad.err.Text(), "invalid report mode");
}

}  // namespace
}  // namespace zendry::tray
