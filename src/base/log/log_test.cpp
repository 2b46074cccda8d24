/*
 * Tests the logger from its parts up: AppendHeader with fixed times in UTC for each flag, ModuleOf
 * on assorted paths, whole Loggers writing to an in-memory writer for joining, levels, counters,
 * setters, Panic and Stack, then Quote. Fatal runs in death tests because it ends the process, and
 * a writer that yields between bytes shows that lines written from several threads at once stay
 * whole. The process-wide Std logger is changed by one test and set back at its end.
 */
#include "base/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace zendry::log {
namespace {


// 2014-03-05 09:08:07.006005 UTC, written in UTC below.
constexpr struct timespec kWhen = {1394010487, 6005123};

// Sets TZ to UTC for its lifetime and calls tzset so the local-time conversion in AppendHeader
// sees it; the destructor puts the old value back, or passes nullptr when TZ was unset.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    if (tz) old_ = tz, hadOld_ = true;
    testutil::SetEnv("TZ", "UTC");
    tzset();
  }
  ~UtcZone() {
    testutil::SetEnv("TZ", hadOld_ ? old_.c_str() : nullptr);
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(LogHeader, FieldsAndFlagCombinations) {
  UtcZone utc;
  const std::string path = "/home/u/zendry/src/api/rs/rs.cpp";
  struct Case {
    const char* name;
    std::string prefix;
    int flag;
    std::string reqId;
    int lvl;
    timespec when;
    std::string file;
    unsigned line;
    std::string want;
  };
  const Case cases[] = {
      {"std flags", "", FlagStd, "", LevelInfo, kWhen, path, 52,
       "2014/03/05 09:08:07.006005 [INFO][api/rs] rs.cpp:52: "},
      {"no bits", "", 0, "", LevelWarn, kWhen, path, 52, ""},
      {"prefix only", "p> ", 0, "", LevelWarn, kWhen, path, 52, "p> "},
      {"date", "", FlagDate, "", LevelInfo, kWhen, path, 1, "2014/03/05 "},
      {"time", "", FlagTime, "", LevelInfo, kWhen, path, 1, "09:08:07 "},
      {"microseconds imply time", "", FlagMicroseconds, "", LevelInfo, kWhen, path, 1,
       "09:08:07.006005 "},
      {"date and time", "", FlagDate | FlagTime, "", LevelInfo, kWhen, path, 1,
       "2014/03/05 09:08:07 "},
      {"long file", "", FlagLongFile, "", LevelInfo, kWhen, path, 7, path + ":7: "},
      {"short file wins", "", FlagLongFile | FlagShortFile, "", LevelInfo, kWhen, path, 7,
       "rs.cpp:7: "},
      {"short file, slash first only", "", FlagShortFile, "", LevelInfo, kWhen, "/a.cpp", 3,
       "/a.cpp:3: "},
      {"short file, no slash", "", FlagShortFile, "", LevelInfo, kWhen, "a.cpp", 3, "a.cpp:3: "},
      {"module", "", FlagModule, "", LevelInfo, kWhen, path, 1, "[api/rs] "},
      {"levels", "", FlagLevel, "", LevelDebug, kWhen, path, 1, "[DEBUG]"},
      {"error level", "", FlagLevel, "", LevelError, kWhen, path, 1, "[ERROR]"},
      {"panic level", "", FlagLevel, "", LevelPanic, kWhen, path, 1, "[PANIC]"},
      {"fatal level", "", FlagLevel, "", LevelFatal, kWhen, path, 1, "[FATAL]"},
      {"request id, no file bits", "", FlagStd & ~(FlagShortFile | FlagLongFile), "r1",
       LevelWarn, kWhen, path, 1, "2014/03/05 09:08:07.006005 [r1][WARN][api/rs] "},
      {"request id alone", "", 0, "r1", LevelWarn, kWhen, path, 1, "[r1]"},
      {"prefix first", "P ", FlagDate | FlagLevel, "", LevelInfo, kWhen, path, 1,
       "P 2014/03/05 [INFO]"},
      {"unknown call site", "", FlagModule | FlagShortFile, "", LevelInfo, kWhen, "", 99,
       "[UNKNOWN] ???:0: "},
      {"unknown call site, long", "", FlagLongFile, "", LevelInfo, kWhen, "", 99, "???:0: "},
      {"padding", "", FlagDate | FlagMicroseconds, "", LevelInfo, {946688461, 1000}, path, 1,
       "2000/01/01 01:01:01.000001 "},
      {"midnight", "", FlagDate | FlagTime, "", LevelInfo, {1394064000, 0}, path, 1,
       "2014/03/06 00:00:00 "},
      {"wide year", "", FlagDate, "", LevelInfo, {253402300800, 0}, path, 1, "10000/01/01 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf;
    detail::AppendHeader(&buf, c.prefix, c.flag, c.reqId, c.lvl, c.when, c.file, c.line);
    EXPECT_EQ(buf, c.want);
  }
}

TEST(LogHeader, ModuleOf) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/work/src/api/rs/rs.cpp", "api/rs"},
      {"/work/src/base/log/log.cpp", "base/log"},
      {"/work/src/main.cpp", "UNKNOWN"},  // directly in a folder named src
      {"/work/lib/a/b.cpp", "UNKNOWN"},   // no /src/ at all
      {"b.cpp", "UNKNOWN"},               // no slash at all
      {"src/a/b.cpp", "UNKNOWN"},         // "src/" without a slash in front
      {"/x/src/a/src/b/c.cpp", "b"},      // the last /src/ counts
      {"/x/src/a/src/c.cpp", "a/src"},    // /src/ must come before the last slash
      {"???", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ModuleOf(c.path), c.want);
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  // One writer per test; each test reads back all that was written to it.
  std::shared_ptr<io::StringWriter> out_ = std::make_shared<io::StringWriter>();
};

// A text that `pattern` (ECMAScript) matches whole, or, with `search`,
// in part: GoogleTest's own regular expressions are the simple kind on
// Windows, without classes or counts.
::testing::Matcher<const std::string&> Regex(const std::string& pattern, bool search = false) {
  // Compiled once and copied into the predicate, which then runs it on each text matched.
  const std::regex re(pattern);
  return ::testing::Truly([re, search](const std::string& text) {
    return search ? std::regex_search(text, re) : std::regex_match(text, re);
  });
}

TEST_F(LoggerTest, StdHeaderNamesTheCallSite) {
  Logger l(out_, "", FlagStd);
  // Taken one line above the call, so the expected number is the Info call's line, which the At
  // operand records as its default argument.
  const int line = __LINE__ + 1;
  l.Info("hello", 1);
  // The module is base/log because this file's path has src/base/log as its folders.
  EXPECT_THAT(out_->str(),
              Regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                           "\\[INFO\\]\\[base/log\\] log_test\\.cpp:" +
                           std::to_string(line) + ": hello 1\n"));
}

TEST_F(LoggerTest, JoiningRules) {
  const ::zendry::Error err = ::zendry::Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(Logger&)> call;
    std::string want;
  };
  // Print uses Join, so spaces appear only between two non-text operands (an Error and a bool
  // count as non-text), while Println and the level calls put a space between every pair and end
  // with a line end.
  const Case cases[] = {
      {"Print texts", [](Logger& l) { l.Print("a", "b"); }, "[INFO]ab\n"},
      {"Print numbers", [](Logger& l) { l.Print(1, 2); }, "[INFO]1 2\n"},
      {"Print mixed", [](Logger& l) { l.Print("a", 1, 2, "b", 3); }, "[INFO]a1 2b3\n"},
      {"Print error and bool", [&](Logger& l) { l.Print(err, true, "x", false); },
       "[INFO]boom truexfalse\n"},
      {"Print no error", [](Logger& l) { l.Print(::zendry::Error(), 1); }, "[INFO]<nil> 1\n"},
      {"Print single", [](Logger& l) { l.Print(7); }, "[INFO]7\n"},
      {"Print unsigned and negative", [](Logger& l) { l.Print(uint64_t{18446744073709551615u}, -5); },
       "[INFO]18446744073709551615 -5\n"},
      {"Println", [](Logger& l) { l.Println("a", "b", 1); }, "[INFO]a b 1\n"},
      {"Info", [](Logger& l) { l.Info("a", 1); }, "[INFO]a 1\n"},
      {"Warn", [](Logger& l) { l.Warn("a", "b"); }, "[WARN]a b\n"},
      {"Error", [&](Logger& l) { l.Error("failed:", err); }, "[ERROR]failed: boom\n"},
      {"line joining always adds its line end", [](Logger& l) { l.Info("a\n"); }, "[INFO]a\n\n"},
      {"Print ending in a line end", [](Logger& l) { l.Print("a\n"); }, "[INFO]a\n"},
      {"line end inside kept", [](Logger& l) { l.Print("a\nb"); }, "[INFO]a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->clear();
    // A fresh logger per case with only FlagLevel, so each text is the tag and the message alone.
    Logger l(out_, "", FlagLevel);
    c.call(l);
    EXPECT_EQ(out_->str(), c.want);
  }
}

TEST_F(LoggerTest, OutputWritesHeaderAloneForEmptyMessage) {
  Logger l(out_, "", FlagLevel | FlagModule);
  // An empty message gets no line end, so the header alone is written, and the line is still
  // counted.
  EXPECT_FALSE(l.Output("", LevelWarn, std::source_location::current(), ""));
  EXPECT_EQ(out_->str(), "[WARN][base/log] ");
  EXPECT_EQ(l.Stat()[LevelWarn], 1);
}

TEST_F(LoggerTest, OutputWithRequestIdAndUnknownCallSite) {
  Logger l(out_, "", FlagLevel | FlagModule | FlagShortFile);
  // A default source_location has an empty file name, which the header shows as an unknown call
  // site.
  EXPECT_FALSE(l.Output("r1", LevelWarn, std::source_location(), "m"));
  EXPECT_EQ(out_->str(), "[r1][WARN][UNKNOWN] ???:0: m\n");
}

TEST_F(LoggerTest, LevelSuppressesAndCounts) {
  Logger l(out_, "", FlagLevel);
  EXPECT_EQ(l.Level.load(), LevelInfo);
  l.Debug("d");
  l.Debug("d", 1);
  EXPECT_EQ(out_->str(), "");
  l.Warn("w");
  EXPECT_EQ(out_->str(), "[WARN]w\n");
  std::array<int64_t, 6> want{0, 0, 1, 0, 0, 0};
  EXPECT_EQ(l.Stat(), want);

  // At LevelError, Warn, Info and Print are all dropped, since Print writes at LevelInfo, and
  // dropped lines are not counted.
  l.SetOutputLevel(LevelError);
  l.Warn("w");
  l.Info("i");
  l.Print("p");
  l.Error("e");
  EXPECT_EQ(out_->str(), "[WARN]w\n[ERROR]e\n");
  want = {0, 0, 1, 1, 0, 0};
  EXPECT_EQ(l.Stat(), want);

  l.SetOutputLevel(LevelDebug);
  l.Debug("d");
  EXPECT_EQ(l.Stat()[LevelDebug], 1);
  EXPECT_EQ(out_->str(), "[WARN]w\n[ERROR]e\n[DEBUG]d\n");
}

TEST_F(LoggerTest, SuppressedOutputReturnsNoErrorAndWriteErrorsComeBack) {
  class FailingWriter : public io::Writer {
   public:
    ::zendry::Error Write(std::string_view) override { return err; }
    ::zendry::Error err = ::zendry::Error::New("disk full");
  };
  auto failing = std::make_shared<FailingWriter>();
  Logger l(failing, "", FlagLevel);
  // The writer's error reaches Output's caller; a suppressed Output returns none.
  EXPECT_EQ(l.Output("", LevelWarn, std::source_location::current(), "x"), failing->err);
  EXPECT_FALSE(l.Output("", LevelDebug, std::source_location::current(), "x"));
  l.Warn("dropped, logging goes on");
  // Warn drops the write error, but its line is still counted: 2 Warn-level lines.
  EXPECT_EQ(l.Stat()[LevelWarn], 2);
}

TEST_F(LoggerTest, SettersAndPrefix) {
  Logger l(out_, "", FlagLevel);
  l.SetPrefix("svc ");
  l.SetFlags(FlagLevel | FlagModule);
  EXPECT_EQ(l.Prefix(), "svc ");
  EXPECT_EQ(l.Flags(), FlagLevel | FlagModule);
  l.Info("x");
  // The prefix comes before the level tag and the module.
  EXPECT_EQ(out_->str(), "svc [INFO][base/log] x\n");
  auto other = std::make_shared<io::StringWriter>();
  l.SetOutput(other);
  l.Info("y");
  EXPECT_EQ(other->str(), "svc [INFO][base/log] y\n");
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  Logger l(out_, "", FlagLevel);
  try {
    // Join gives "bad 3 4": no space after the text "bad ", one between the two numbers; the same
    // text is written and carried by the exception.
    l.Panic("bad ", 3, 4);
    FAIL() << "Panic returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad 3 4");
  }
  EXPECT_EQ(out_->str(), "[PANIC]bad 3 4\n");
  EXPECT_THROW(l.Panic(5), PanicError);
  try {
    // Panicln joins with spaces and a line end, so what() keeps the "\n".
    l.Panicln("a", "b");
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "a b\n");
  }
  // Three Panic calls, each written before its throw.
  EXPECT_EQ(l.Stat()[LevelPanic], 3);
}

TEST_F(LoggerTest, StackWritesMessageThenStack) {
  Logger l(out_, "", FlagLevel);
  l.Stack("here", 1);
  const std::string& s = out_->str();
  // The output must start with the joined message and a line end, then the stack text, and end
  // with a line end; the stack's content is not checked.
  EXPECT_EQ(s.rfind("[ERROR]here1\n", 0), 0u) << s;
  EXPECT_GT(s.size(), std::string("[ERROR]here1\n").size());
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ(l.Stat()[LevelError], 1);
}

TEST(LogDeathTest, FatalWritesItsLineThenExits1) {
  auto fatal = [] {
    Logger l(std::make_shared<io::FdWriter>(2), "", FlagLevel);
    // EXPECT_EXIT runs this in a child process; the fprintf after Fatal must never run, or stderr
    // would not match.
    l.Fatal("stop ", 1, 2);
    std::fprintf(stderr, "still running\n");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "^\\[FATAL\\]stop 1 2\n$");
  auto stdFatal = [] {
    SetOutputLevel(LevelFatal);  // Fatal is never below the level
    // Std writes with FlagStd, so only the end of the line is matched, by search.
    log::Fatal("std");
  };
  EXPECT_EXIT(stdFatal(), ::testing::ExitedWithCode(1),
              Regex("\\[FATAL\\]\\[base/log\\] log_test\\.cpp:[0-9]+: std\n$", true));
}

// A writer that hands its bytes over one at a time, yielding between them:
// two lines written at once without the logger's lock would interleave.
class SlowWriter : public io::Writer {
 public:
  ::zendry::Error Write(std::string_view data) override {
    for (char c : data) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        out_ += c;
      }
      std::this_thread::yield();
    }
    return {};
  }
  std::string str() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::string out_;
};

TEST(LogConcurrency, ThreadsNeverInterleaveLines) {
  auto out = std::make_shared<SlowWriter>();
  Logger l(out, "", FlagLevel);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread logs a 20-letter word of its own letter: thread 0 writes a, thread 3 writes d.
    threads.emplace_back([&l, t] {
      const std::string word(20, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 50 == 0) l.SetOutputLevel(LevelInfo);  // writers of Level race with readers
        l.Info(word, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // "[INFO]", 20 times one letter of a-d, a space, a number.
  auto whole = [](const std::string& line) {
    // At least 28 bytes means the tag, 20 letters, the space at 26 and one digit or more from 27;
    // find_first_not_of from 6 must stop exactly at 26.
    if (line.size() < 28 || line.rfind("[INFO]", 0) != 0 || line[26] != ' ') return false;
    const char c = line[6];
    if (c < 'a' || c > 'd' || line.find_first_not_of(c, 6) != 26) return false;
    return line.find_first_not_of("0123456789", 27) == std::string::npos;
  };
  std::istringstream in(out->str());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(whole(line)) << line;
  }
  // Every line must be whole and none lost: 4 threads times 200 lines is 800.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(l.Stat()[LevelInfo], kThreads * kLines);
}

TEST(LogStd, DefaultsAndModuleOperations) {
  Logger& s = Std();
  // 119 is FlagStd: 1 + 2 + 4 + 16 + 32 + 64.
  EXPECT_EQ(s.Flags(), 119);
  EXPECT_EQ(s.Prefix(), "");
  EXPECT_EQ(s.Level.load(), LevelInfo);

  auto out = std::make_shared<io::StringWriter>();
  SetOutput(out);
  s.SetFlags(FlagLevel);
  log::Print("a", "b");
  // Suppressed: Std starts at LevelInfo.
  log::Debug("hidden");
  log::Info("i", 1);
  log::Warn("w");
  log::Error("e");
  log::Warn("x-2");
  SetOutputLevel(LevelDebug);
  log::Debug("d", 2);
  SetOutputLevel(LevelInfo);
  // Std is shared by the whole test process, so its level, flags and output are set back before
  // the check.
  s.SetFlags(FlagStd);
  SetOutput(std::make_shared<io::FdWriter>(2));
  EXPECT_EQ(out->str(), "[INFO]ab\n[INFO]i 1\n[WARN]w\n[ERROR]e\n[WARN]x-2\n[DEBUG]d 2\n");
}

TEST(Quote, EscapesWhatCouldSteerATerminalOrBreakALine) {
  struct Case {
    const char* name;
    std::string in, bare, quoted;
  };
  // Each case gives the input, the result without quote marks and the result with them; beyond the
  // outer marks only a double quote differs between the two.
  const Case cases[] = {
      {"plain text", "a b/c.txt", "a b/c.txt", "\"a b/c.txt\""},
      {"ESC, CR, LF, tab", "x\x1b[2Jy\r\n\t", "x\\x1b[2Jy\\r\\n\\t", "\"x\\x1b[2Jy\\r\\n\\t\""},
      {"other C0 and DEL", std::string("\0\x07\x7f", 3), "\\x00\\x07\\x7f", "\"\\x00\\x07\\x7f\""},
      {"backslash and quote", "a\\b\"c", "a\\\\b\"c", "\"a\\\\b\\\"c\""},
      {"valid UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"invalid bytes", "\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82", "\"\\xff\\xc3(\\xe2\\x82\""},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80",
       "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      {"C1 control (CSI)", "a\xc2\x9b" "31m", "a\\u009b31m", "\"a\\u009b31m\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in, QuoteMarks::kNone), c.bare);
    EXPECT_EQ(Quote(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace zendry::log
