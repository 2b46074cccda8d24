/*
 * Checks LineLevel and LevelFilter against lines that the real logger writes, so the tests follow
 * the logger's actual header format. Lines is a writer that keeps each Write as one string. Logged
 * drives a logger into it once per level, from debug through error, and both tests read those four
 * lines.
 */
#include "service/tray/viewlevel.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"

namespace zendry::tray {
namespace {

class Lines final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    got.emplace_back(data);
    return {};
  }
  std::vector<std::string> got;
};

// Lines as the logger writes them, one per level, and one without a tag.
std::vector<std::string> Logged() {
  auto lines = std::make_shared<Lines>();
  log::Logger l(lines, "", log::FlagStd);
  l.SetOutputLevel(log::LevelDebug);
  // The message quotes "[WARN]" so the first test shows that only the header's tag is read, not a
  // tag inside the message text.
  l.Debug("d: a message quoting [WARN]");
  l.Info("i");
  l.Warn("w");
  l.Error("e");
  return lines->got;
}

TEST(LineLevel, ReadsTheHeadersTag) {
  const std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(LineLevel(lines[0]), log::LevelDebug) << lines[0];
  EXPECT_EQ(LineLevel(lines[1]), log::LevelInfo) << lines[1];
  EXPECT_EQ(LineLevel(lines[2]), log::LevelWarn) << lines[2];
  EXPECT_EQ(LineLevel(lines[3]), log::LevelError) << lines[3];
  // A tag that follows a line break is not read, and a line with no tag gives -1.
  EXPECT_EQ(LineLevel("a plain line\n[WARN] on the next line"), -1);
}

TEST(LevelFilter, PassesTheLinesAtItsLevelAndAbove) {
  const std::vector<std::string> lines = Logged();
  struct Case {
    int min;
    size_t from;  // the first of lines passed (DEBUG, INFO, WARN, ERROR)
  };
  for (const Case c : {Case{log::LevelDebug, 0}, Case{log::LevelInfo, 1}, Case{log::LevelWarn, 2}}) {
    SCOPED_TRACE(c.min);
    auto view = std::make_shared<Lines>();
    LevelFilter f(c.min, view);
    for (const auto& l : lines) EXPECT_FALSE(f.Write(l));
    EXPECT_FALSE(f.Write("no tag at all\n"));
    // Logged's lines run debug, info, warn, error, so each minimum passes the tail starting at
    // `from`. The untagged line passes at every level tried.
    std::vector<std::string> want(lines.begin() + static_cast<long>(c.from), lines.end());
    want.push_back("no tag at all\n");
    EXPECT_EQ(view->got, want);
  }
}

}  // namespace
}  // namespace zendry::tray
