#include "service/zendry/runboard.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

using Clock = std::chrono::system_clock;

TEST(RunBoard, ShowsEachTasksLastRun) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("runs.zendry");
  env::Env* env = env::Env::Default();
  RunBoard board(env, path, 4242);
  BoardRead empty = ReadRunBoard(*env, path);
  ASSERT_FALSE(empty.Err) << empty.Err.Text();
  EXPECT_EQ(empty.Pid, 4242);
  EXPECT_TRUE(empty.Tasks.empty()) << "written at once, with no task";

  const std::string odd = "/data/caf\xc3\xa9 \xff";
  EXPECT_EQ(board.Add("/src", "/dst"), 0u);
  EXPECT_EQ(board.Add(odd, "vorna:bucket=b"), 1u);
  board.Ended(0, Clock::time_point(std::chrono::seconds(1'700'000'000)), Error());
  board.Ended(1, Clock::time_point(std::chrono::seconds(1'700'000'005)), Error::New("disk full"));
  board.Ended(0, Clock::time_point(std::chrono::seconds(1'700'000'009)), Error());  // the last counts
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

TEST(RunBoard, AnUnreadableBoardIsAnErrorNeverAThrow) {
  testutil::TempDir dir;
  env::Env* env = env::Env::Default();
  EXPECT_EQ(ReadRunBoard(*env, dir.Sub("none")).Err.Code(), ENOENT);
  for (const char* text : {"", "not json", "[]", R"({"pid": "1", "tasks": []})", R"({"pid": 1})",
                           R"({"pid": 1, "tasks": [3]})", R"({"pid": 1, "tasks": [{"src": 5}]})",
                           R"({"pid": 1, "tasks": [{"ran": "yes"}]})"}) {
    SCOPED_TRACE(text);
    testutil::WriteFile(dir.Sub("runs.zendry"), text);
    BoardRead got = ReadRunBoard(*env, dir.Sub("runs.zendry"));
    EXPECT_TRUE(got.Err);
    EXPECT_TRUE(got.Tasks.empty());
  }
}

}  // namespace
}  // namespace zendry::zendry
