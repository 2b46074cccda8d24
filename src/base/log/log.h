// The leveled logger. One line per message, opened by a header that can
// carry the date, the time to the microsecond, a request id, the level tag,
// the module and the source position of the call:
//
//   2014/03/05 09:08:07.006005 [INFO][api/rs] rs.cpp:52: message
//
// The module is taken from the call site's source path: the folders between
// the last "/src/" and the file ("UNKNOWN" when there is none). Call sites are
// captured as a SourceLocation, so every operation below records the
// position of the code that called it.
//
// Every Logger is safe for concurrent use: one lock guards its state and each
// line goes to the output in one write under that lock. `Level` is atomic and
// may be read without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/source_location.h"
#include "base/value/value.h"

namespace zendry::log {

enum : int {
  LevelDebug = 0,
  LevelInfo = 1,
  LevelWarn = 2,
  LevelError = 3,
  LevelPanic = 4,
  LevelFatal = 5,
};

enum : int {
  FlagDate = 1,
  FlagTime = 2,
  FlagMicroseconds = 4,
  FlagLongFile = 8,
  FlagShortFile = 16,
  FlagModule = 32,
  FlagLevel = 64,
  FlagStd = FlagDate | FlagTime | FlagMicroseconds | FlagShortFile | FlagModule | FlagLevel,
};

// The exception Panic* throws; what() is the message text.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first operand of a joined message, captured together with the call
// site. Callers never name this type: `Info("a", 1)` converts "a" into it.
struct At {
  template <typename T>
  At(const T& v, SourceLocation loc = SourceLocation::current())  // NOLINT
      : value(v), loc(loc) {}
  Value value;
  SourceLocation loc;
};

// Message building, exposed for the logger's own templates.
std::string Join(const At& first, std::initializer_list<Value> rest);      // joining
std::string JoinLine(const At& first, std::initializer_list<Value> rest);  // line joining
std::string ModuleOf(std::string_view file);

// Whether Quote puts double quotes around its result.
enum class QuoteMarks { kAdd, kNone };

// The one form in which names (keys, paths) reach a line for people: the
// text with every byte that could steer a terminal or break a line escaped,
// so a name can neither inject terminal sequences nor forge log lines.
// Escaped: backslash as \\; tab, line feed and carriage return as \t, \n,
// \r; every other C0 control byte and DEL as \xNN (ESC is \x1b); bytes
// that are not part of valid UTF-8 as \xNN; the C1 controls U+0080 to
// U+009F as \u00NN. Valid UTF-8 text otherwise passes unchanged. With
// kAdd the result is in double quotes and a double quote is written \".
std::string Quote(std::string_view text, QuoteMarks marks = QuoteMarks::kAdd);

namespace detail {

// Appends the line header to `*buf`: the prefix; with FlagDate "yyyy/mm/dd ";
// with FlagTime or FlagMicroseconds "hh:mm:ss" (".uuuuuu" with
// FlagMicroseconds) and a space, in local time; "[reqId]" when reqId is not
// empty; the level tag with FlagLevel; "[module] " with FlagModule;
// "file:line: " with FlagShortFile (last path element) or FlagLongFile.
// `file` empty stands for an unknown call site ("???", line 0). Exposed so
// the exact bytes can be tested with a fixed time.
void AppendHeader(std::string* buf, std::string_view prefix, int flag, std::string_view reqId,
                  int lvl, const struct timespec& now, std::string_view file, unsigned line);

}  // namespace detail

class Logger {
 public:
  // A logger writing to `out` (which must outlive it or be replaced), with the
  // given prefix and header bits, at Level LevelInfo.
  Logger(std::shared_ptr<io::Writer> out, std::string prefix, int flag);

  // Writes one line at `lvl` (0 to 5) with `s` as the message; the header
  // names `loc` (an empty file name, as in a default-constructed
  // source_location, stands for an unknown call site: "???" line 0). A
  // message that does not end with "\n" gets one; an empty message gets
  // none, so the header alone is written. Returns the write's error; none
  // when the level suppressed the line.
  ::zendry::Error Output(std::string_view reqId, int lvl, const SourceLocation& loc,
                         std::string_view s);

// A line that cannot be written has nowhere else to be reported: the
// level operations drop Output's error on purpose.
#define ZENDRY_LOG_LEVEL_OPS(Name, lvl, Join)                                       \
  template <typename... Rest>                                                       \
  void Name(At first, const Rest&... rest) {                                        \
    if (lvl < Level.load(std::memory_order_relaxed)) return;                        \
    (void)Output("", lvl, first.loc, Join(first, {Value(rest)...}));                \
  }
  ZENDRY_LOG_LEVEL_OPS(Debug, LevelDebug, JoinLine)
  ZENDRY_LOG_LEVEL_OPS(Info, LevelInfo, JoinLine)
  ZENDRY_LOG_LEVEL_OPS(Warn, LevelWarn, JoinLine)
  ZENDRY_LOG_LEVEL_OPS(Error, LevelError, JoinLine)
#undef ZENDRY_LOG_LEVEL_OPS

  template <typename... Rest>
  void Print(At first, const Rest&... rest) {
    (void)Output("", LevelInfo, first.loc, Join(first, {Value(rest)...}));
  }
  template <typename... Rest>
  void Println(At first, const Rest&... rest) {
    (void)Output("", LevelInfo, first.loc, JoinLine(first, {Value(rest)...}));
  }

  // Write the line, then throw PanicError with the message.
  template <typename... Rest>
  [[noreturn]] void Panic(At first, const Rest&... rest) {
    PanicWith(first.loc, Join(first, {Value(rest)...}));
  }
  template <typename... Rest>
  [[noreturn]] void Panicln(At first, const Rest&... rest) {
    PanicWith(first.loc, JoinLine(first, {Value(rest)...}));
  }

  // Write the line, then end the process at once with exit status 1.
  template <typename... Rest>
  [[noreturn]] void Fatal(At first, const Rest&... rest) {
    FatalWith(first.loc, Join(first, {Value(rest)...}));
  }

  // Level 3: the joined operands, "\n", the calling thread's stack, "\n".
  template <typename... Rest>
  void Stack(At first, const Rest&... rest) {
    StackWith(first.loc, Join(first, {Value(rest)...}));
  }

  // A copy of the per-level line counters, taken under the lock.
  std::array<int64_t, 6> Stat();
  int Flags();
  void SetFlags(int flag);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  void SetOutputLevel(int lvl);
  void SetOutput(std::shared_ptr<io::Writer> out);

  // Lowest level written. Readable without the lock.
  std::atomic<int> Level{LevelInfo};

 private:
  [[noreturn]] void PanicWith(const SourceLocation& loc, const std::string& msg);
  [[noreturn]] void FatalWith(const SourceLocation& loc, const std::string& msg);
  void StackWith(const SourceLocation& loc, const std::string& msg);
  std::mutex mu_;
  std::string prefix_;                 // guarded by mu_
  int flag_;                           // guarded by mu_
  std::shared_ptr<io::Writer> out_;    // guarded by mu_
  std::string buf_;                    // guarded by mu_; reused line to line
  std::array<int64_t, 6> levelStats_{};  // guarded by mu_
};

// The process-wide logger: standard error, no prefix, FlagStd, LevelInfo.
Logger& Std();

// Operations on Std().
void SetOutput(std::shared_ptr<io::Writer> w);
void SetOutputLevel(int lvl);

template <typename... Rest>
void Print(At first, const Rest&... rest) { Std().Print(std::move(first), rest...); }
template <typename... Rest>
void Debug(At first, const Rest&... rest) { Std().Debug(std::move(first), rest...); }
template <typename... Rest>
void Info(At first, const Rest&... rest) { Std().Info(std::move(first), rest...); }
template <typename... Rest>
void Warn(At first, const Rest&... rest) { Std().Warn(std::move(first), rest...); }
template <typename... Rest>
void Error(At first, const Rest&... rest) { Std().Error(std::move(first), rest...); }
template <typename... Rest>
[[noreturn]] void Fatal(At first, const Rest&... rest) { Std().Fatal(std::move(first), rest...); }

}  // namespace zendry::log
