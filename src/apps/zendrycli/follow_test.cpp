#include "apps/zendrycli/follow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testutil/testutil.h"

namespace zendry::zendrycli {
namespace {

using namespace std::chrono_literals;

env::Env& fileLayer() { return *env::Env::Default(); }

TEST(Follow, ShowsTheLastLinesFirst) {
  struct Case {
    const char* name;
    std::string content;
    size_t lines;
    std::string want;
  };
  std::string many;
  for (int i = 1; i <= 30000; ++i) many += "line " + std::to_string(i) + "\n";  // beyond one chunk
  const Case cases[] = {
      {"fewer lines than asked", "a\nb\n", 10, "a\nb\n"},
      {"last two", "a\nb\nc\n", 2, "b\nc\n"},
      {"unended last line counts", "a\nb\nc", 2, "b\nc"},
      {"empty lines count", "a\n\n\nb\n", 2, "\nb\n"},
      {"empty file", "", 10, ""},
      {"none asked", "a\nb\n", 0, ""},
      {"far back in a big file", many, 3, "line 29998\nline 29999\nline 30000\n"},
      {"whole big file", many, 40000, many},
  };
  testutil::TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.Sub("zendry.log");
    testutil::WriteFile(path, c.content);
    io::StringWriter out;
    Error err = Follow(fileLayer(), path, out, FollowOptions{c.lines, 1ms},
                       [](std::chrono::milliseconds) { return true; });
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(Follow, AMissingLogIsAnError) {
  testutil::TempDir d;
  io::StringWriter out;
  Error err = Follow(fileLayer(), d.Sub("zendry.log"), out, {}, [](std::chrono::milliseconds) { return true; });
  EXPECT_EQ(err.Code(), ENOENT) << err.Text();
}

// What the follower writes, read by the test while it runs.
class SharedOut final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  // Waits (at most 10 s) until the output is exactly `want`.
  bool WaitFor(const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (text_ == want) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A follower on its own thread, ended by the test.
class Running {
 public:
  Running(const std::string& path, SharedOut* out)
      : thread_([this, path, out] {
          err_ = Follow(fileLayer(), path, *out, FollowOptions{10, 5ms},
                        [this](std::chrono::milliseconds d) {
                          std::unique_lock lock(mu_);
                          return cv_.wait_for(lock, d, [this] { return stop_; });
                        });
        }) {}
  ~Running() {
    if (thread_.joinable()) (void)Stop();
  }
  Error Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Error err_;
  std::thread thread_;
};

void append(const std::string& path, std::string_view text) {
  std::unique_ptr<env::WritableFile> f;
  ASSERT_FALSE(fileLayer().NewWritableFile(path, env::OpenMode::kAppend, 0600, &f));
  ASSERT_FALSE(f->Write(text));
  ASSERT_FALSE(f->Close());
}

void rewrite(const std::string& path, std::string_view text) {
  std::unique_ptr<env::WritableFile> f;
  ASSERT_FALSE(fileLayer().NewWritableFile(path, env::OpenMode::kTruncate, 0600, &f));
  ASSERT_FALSE(f->Write(text));
  ASSERT_FALSE(f->Close());
}

TEST(Follow, AppendedLinesArriveAndEmptiedOrReplacedLogsAreFollowed) {
  testutil::TempDir d;
  const std::string path = d.Sub("zendry.log");
  testutil::WriteFile(path, "old 1\nold 2\n");
  SharedOut out;
  Running follower(path, &out);
  std::string want = "old 1\nold 2\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();

  append(path, "appended\npartial");
  want += "appended\npartial";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();
  append(path, " line\n");
  want += " line\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();

  // The service empties its log when it starts again.
  rewrite(path, "restarted\n");
  want += "restarted\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();

  // Rotated: the new file from its start.
  ASSERT_FALSE(fileLayer().Rename(path, path + ".1"));
  append(path, "a new file\n");
  want += "a new file\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();

  // Replaced at once by a file saved under the name. Windows refuses to
  // replace a file while anyone has it open, even for the moment the
  // follower looks at it; a saver tries again.
  Error saved;
  for (int i = 0; i < 100; ++i) {
    saved = env::SaveFile(fileLayer(), path, "saved over\n", 0600);
    if (!saved) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(saved) << saved.Text();
  want += "saved over\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();
  append(path, "and on\n");
  want += "and on\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();

  // The follower holds nothing open: the log can be deleted and made again.
  ASSERT_FALSE(fileLayer().RemoveFile(path));
  append(path, "made again\n");
  want += "made again\n";
  ASSERT_TRUE(out.WaitFor(want)) << out.Text();

  EXPECT_FALSE(follower.Stop());
  EXPECT_EQ(out.Text(), want);
}

}  // namespace
}  // namespace zendry::zendrycli
