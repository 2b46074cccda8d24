/*
 * Tests RunBoard and ReadRunBoard by writing a board into a temporary folder through the default
 * file layer and reading it back, as another process would. Each test drives the board through
 * Add, Ended, Remove and SetMissing, then checks the decoded tasks, their order and their outcome
 * fields. The last test writes malformed boards by hand and checks that each one gives an error
 * and no task.
 */
#include "service/zendry/runboard.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors/errors.h"
#include "sync/sync.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

using Clock = std::chrono::system_clock;

TEST(RunBoard, ShowsEachTasksLastRun) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("runs.zendry");
  env::Env* env = env::Env::Default();
  // The constructor saves at once, so the file exists and decodes before any task is added, with
  // this pid as its writer.
  RunBoard board(env, path, 4242);
  BoardRead empty = ReadRunBoard(*env, path);
  ASSERT_FALSE(empty.Err) << empty.Err.Text();
  EXPECT_EQ(empty.Pid, 4242);
  EXPECT_TRUE(empty.Tasks.empty()) << "written at once, with no task";

  // The last byte is not valid UTF-8; save dumps with the replace handler, so the board is still
  // written and the name comes back with that byte replaced.
  const std::string odd = "/data/caf\xc3\xa9 \xff";
  // Ids start at 0 and grow by one with each Add.
  EXPECT_EQ(board.Add("/src", "/dst"), 0u);
  EXPECT_EQ(board.Add(odd, "vorna:bucket=b"), 1u);
  board.Ended(0, Clock::time_point(std::chrono::seconds(1'700'000'000)), Error());
  board.Ended(1, Clock::time_point(std::chrono::seconds(1'700'000'005)), Error::New("disk full"));
  // A second Ended for task 0 overwrites the first: EndedAt becomes 1'700'000'009, the time point
  // floored to whole seconds.
  board.Ended(0, Clock::time_point(std::chrono::seconds(1'700'000'009)), Error());  // the last counts
  // find returns null for an unknown id, so Ended returns before changing or saving anything.
  board.Ended(7, Clock::now(), Error());  // no such task: ignored

  BoardRead got = ReadRunBoard(*env, path);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  ASSERT_EQ(got.Tasks.size(), 2u);
  EXPECT_EQ(got.Tasks[0].Src, "/src");
  EXPECT_EQ(got.Tasks[0].Dest, "/dst");
  EXPECT_TRUE(got.Tasks[0].Ran);
  EXPECT_TRUE(got.Tasks[0].Ok);
  EXPECT_EQ(got.Tasks[0].EndedAt, 1'700'000'009);
  EXPECT_EQ(got.Tasks[1].Src, "/data/caf\xc3\xa9 \xef\xbf\xbd") << "a byte that is not UTF-8 is replaced";
  EXPECT_FALSE(got.Tasks[1].Ok);
  EXPECT_EQ(got.Tasks[1].Error, "disk full");
}

// Tasks come and go while the service runs (live settings): numbers stay
// with their task; a stopped run and a missing folder are told apart from a
// failure.
TEST(RunBoard, RemovedTasksStoppedRunsAndMissingFolders) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("runs.zendry");
  env::Env* env = env::Env::Default();
  RunBoard board(env, path, 7);
  // a is 0 and b is 1; after Remove(a), c takes 2 from nextId_ rather than reusing 0.
  const size_t a = board.Add("/a", "/da"), b = board.Add("/b", "/db");
  board.Remove(a);
  const size_t c = board.Add("/c", "/dc");
  EXPECT_NE(c, a) << "a number is never given twice";
  // sync::IsStopped recognises this error, so Ended stores the first text of its info chain
  // (stoppedText) instead of err.Text().
  const Error stopped = errors::Info(sync::ErrStopped, "Sync stopped: 3 operation(s) done, 7 left for the next run");
  board.Ended(b, Clock::now(), stopped);
  board.SetMissing(c, true);
  // Remove erased a from ids_, so this Ended finds nothing and the board stays as it was.
  board.Ended(a, Clock::now(), Error());  // removed: ignored

  BoardRead got = ReadRunBoard(*env, path);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  ASSERT_EQ(got.Tasks.size(), 2u);
  EXPECT_EQ(got.Tasks[0].Src, "/b");
  EXPECT_TRUE(got.Tasks[0].Stopped);
  EXPECT_FALSE(got.Tasks[0].Ok);
  EXPECT_EQ(got.Tasks[0].Error, "Sync stopped: 3 operation(s) done, 7 left for the next run");
  EXPECT_FALSE(got.Tasks[0].Missing);
  EXPECT_EQ(got.Tasks[1].Src, "/c");
  EXPECT_TRUE(got.Tasks[1].Missing);
  EXPECT_FALSE(got.Tasks[1].Ran);

  board.SetMissing(c, false);
  board.Ended(b, Clock::now(), Error::New("disk full"));
  got = ReadRunBoard(*env, path);
  ASSERT_EQ(got.Tasks.size(), 2u);
  EXPECT_FALSE(got.Tasks[1].Missing);
  // Ended sets Stopped, Ok and Error afresh on each call, so a later plain failure clears the
  // earlier stop.
  EXPECT_FALSE(got.Tasks[0].Stopped) << "a later failure is no stop";
  EXPECT_EQ(got.Tasks[0].Error, "disk full");
}

TEST(RunBoard, AnUnreadableBoardIsAnErrorNeverAThrow) {
  testutil::TempDir dir;
  env::Env* env = env::Env::Default();
  // A missing file gives the read error itself, with its system code.
  EXPECT_EQ(ReadRunBoard(*env, dir.Sub("none")).Err.Code(), ENOENT);
  // The texts fail different checks: not JSON, not an object, a pid that is not an integer, no
  // tasks array, a task that is not an object, and fields of the wrong type, which Json::value
  // throws on and the catch turns into the same error.
  for (const char* text : {"", "not json", "[]", R"({"pid": "1", "tasks": []})", R"({"pid": 1})",
                           R"({"pid": 1, "tasks": [3]})", R"({"pid": 1, "tasks": [{"src": 5}]})",
                           R"({"pid": 1, "tasks": [{"ran": "yes"}]})"}) {
    SCOPED_TRACE(text);
    testutil::WriteFile(dir.Sub("runs.zendry"), text);
    BoardRead got = ReadRunBoard(*env, dir.Sub("runs.zendry"));
    EXPECT_TRUE(got.Err);
    // bad() resets out before setting Err, so tasks decoded before the fault are dropped.
    EXPECT_TRUE(got.Tasks.empty());
  }
}

}  // namespace
}  // namespace zendry::zendry
