/*
 * Tests that the fan-out writer drops a failing writer but keeps feeding the others, and that
 * Write never reports an error.
 */
#include "stg/multiwriter.h"

#include <gtest/gtest.h>

namespace zendry::stg {
namespace {

// Takes everything until its `failAt`-th write (counted from 1), which fails.
class FlakyWriter final : public io::Writer {
 public:
  // `calls` starts counting at 1, so a failAt of 0 never matches and the writer never fails.
  explicit FlakyWriter(int failAt) : failAt_(failAt) {}
  Error Write(std::string_view data) override {
    ++calls;
    // The failing write appends nothing, so `got` holds only the writes before it.
    if (calls == failAt_) return err;
    got.append(data);
    return {};
  }
  const Error err = Error::New("disk full");
  std::string got;
  int calls = 0;

 private:
  const int failAt_;
};

TEST(OptimisticMultiWriter, FailedWriterIsLeftOutOthersGoOn) {
  // `bad` fails on its second write: it keeps "ab", loses "cd", and is never offered "ef", so it
  // was called exactly twice.
  FlakyWriter good(0), bad(2), alsoGood(0);
  OptimisticMultiWriter mw({&good, &bad, &alsoGood});
  for (const char* chunk : {"ab", "cd", "ef"}) EXPECT_FALSE(mw.Write(chunk));
  EXPECT_EQ(good.got, "abcdef");
  EXPECT_EQ(alsoGood.got, "abcdef");
  EXPECT_EQ(bad.got, "ab");
  EXPECT_EQ(bad.calls, 2) << "a failed writer must receive nothing more";
  EXPECT_EQ(mw.Fails, 1);
  EXPECT_EQ(mw.Writers[1].Err, bad.err);
  EXPECT_FALSE(mw.Writers[0].Err);
  EXPECT_FALSE(mw.Writers[2].Err);
}

// Both writers fail on the first write and are skipped on the second, so Fails stays 2 rather than
// growing per write.
TEST(OptimisticMultiWriter, AllFailingStillTakesTheBuffer) {
  FlakyWriter a(1), b(1);
  OptimisticMultiWriter mw({&a, &b});
  EXPECT_FALSE(mw.Write("x"));
  EXPECT_FALSE(mw.Write("y"));
  EXPECT_EQ(mw.Fails, 2);
}

}  // namespace
}  // namespace zendry::stg
