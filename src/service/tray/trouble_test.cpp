/*
 * Tests the one-line cleanup of error text, the summary of logged chains, the failure-series
 * bookkeeping of Trouble and which log writes FailureTap passes on.
 */
#include "service/tray/trouble.h"

#include <thread>

#include <gtest/gtest.h>

namespace zendry::tray {
namespace {

TEST(OneLine, MakesOneShortLineWithoutSecrets) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "connection refused", 160, "connection refused"},
      {"line breaks and tabs", "a\n\r\n  b\tc\x01", 160, "a b c"},
      {"the secret itself", "bad key S3CR3T for S3CR3T", 160, "bad key *** for ***"},
      {"a key in an address", "open vorna:bucket=b&secret_key=abc&x=1 failed", 160,
       "open vorna:bucket=b&secret_key=***&x=1 failed"},
      {"cut", "abcdefghij", 4, "abcd…"},
      {"cut never splits a character", "ab同步", 4, "ab…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty entry in the secrets checks that an empty secret is skipped rather than matched at
    // every position.
    EXPECT_EQ(OneLine(c.text, {"", "S3CR3T"}, c.max), c.want);
  }
}

TEST(ChainSummary, TakesTheDeepestStepAndTheCause) {
  EXPECT_EQ(ChainSummary("2026/12/16 [WARN][zendry] syncer.cpp:63: travix.Run failed:\n"
                         " ==> 401 bad token ~ travix.Run failed\n"
                         " ==> 401 bad token ~ travix.Run: OpenDest failed vorna:bucket=b\n"
                         " ==> 401 bad token\n"),
            "travix.Run: OpenDest failed vorna:bucket=b: 401 bad token");
  EXPECT_EQ(ChainSummary("just text\nmore"), "just text");
}

TEST(Trouble, ASeriesBeginsWithTheFirstFailureAndEndsWithTheLastTaskClean) {
  Trouble t;
  const auto a = std::this_thread::get_id();
  std::thread::id b;
  // The id of a second, already joined thread stands for a second task.
  std::thread([&] { b = std::this_thread::get_id(); }).join();

  auto c = t.Failed(a, "e1");
  EXPECT_TRUE(c.entered);
  EXPECT_TRUE(c.inTrouble);
  c = t.Failed(a, "e2");
  EXPECT_FALSE(c.entered) << "one balloon per series";
  EXPECT_EQ(c.last, "e2");
  c = t.Failed(b, "e3");
  EXPECT_FALSE(c.entered);
  // After a succeeds, b still fails, so the reported last error is b's "e3".
  c = t.Succeeded(a);
  EXPECT_FALSE(c.cleared) << "the other task still fails";
  EXPECT_TRUE(c.inTrouble);
  EXPECT_EQ(c.last, "e3");
  c = t.Succeeded(b);
  EXPECT_TRUE(c.cleared);
  EXPECT_FALSE(t.Now().inTrouble);
  // b is no longer failing, so another success does not count as clearing.
  EXPECT_FALSE(t.Succeeded(b).cleared) << "clean runs without trouble change nothing";
  EXPECT_TRUE(t.Failed(b, "e4").entered) << "a new series";
}

class Sink final : public TroubleSink {
 public:
  void RunFailed(std::string what) override { failed.push_back(what); }
  void RunSucceeded() override {}
  std::vector<std::string> failed;
};

TEST(FailureTap, SeesOnlyTheChainOfAFailedRun) {
  auto sink = std::make_shared<Sink>();
  FailureTap tap(sink);
  EXPECT_FALSE(tap.Write("2026 [WARN][zendry] syncer.cpp:63: travix.Run failed:\n ==> refused ~ travix.Run: "
                         "OpenDest failed\n ==> refused\n"));
  EXPECT_FALSE(tap.Write("2026 [INFO][sync] sync.cpp:10: put a.txt\n"));
  // Neither INFO write starts a failed-run chain, and the second one quotes the phrase only after
  // its first line.
  EXPECT_FALSE(tap.Write("2026 [INFO][sync] x: line\n quoting travix.Run failed: in a later line\n"));
  // Only the first write reached the sink, as the deepest step followed by the cause.
  EXPECT_EQ(sink->failed, std::vector<std::string>{"travix.Run: OpenDest failed: refused"});
}

}  // namespace
}  // namespace zendry::tray
