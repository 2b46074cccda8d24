/*
 * Formats and writes log lines: Output checks the atomic level, reads the clock and call site,
 * then under the logger's lock counts the line, builds the header with AppendHeader in a reused
 * buffer, appends the message and a line end, and hands the line to the writer in one Write. Join
 * and JoinLine build the message, ModuleOf and ShortFile take header parts from the source path,
 * and Quote escapes names with utf8Len's help. Std is the process-wide logger behind the free
 * functions.
 */
#include "base/log/log.h"

#include "base/port/port.h"


#include <cstdlib>
#include <ctime>

namespace zendry::log {
namespace {

// Indexed by level 0 to 5, so the order must follow the level constants; AppendHeader checks the
// range before indexing.
constexpr const char* kLevelTags[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

// Appends `n` in decimal, zero-padded to `width` (a wider number is kept whole).
void AppendPadded(std::string* buf, long n, int width) {
  std::string digits = std::to_string(n);
  // Month 3 with width 2 gives "03"; year 10000 with width 4 stays "10000".
  if (static_cast<int>(digits.size()) < width) buf->append(width - digits.size(), '0');
  buf->append(digits);
}

std::string_view ShortFile(std::string_view file) {
  const size_t slash = file.rfind('/');
  // A path whose only slash is its first byte, such as "/a.cpp", is kept whole.
  if (slash == std::string_view::npos || slash == 0) return file;
  return file.substr(slash + 1);
}

}  // namespace

std::string ModuleOf(std::string_view file) {
  const size_t last = file.rfind('/');
  if (last == std::string_view::npos) return "UNKNOWN";
  const std::string_view dir = file.substr(0, last);
  // The "/src/" must lie inside the folder part: for /x/src/a/src/c.cpp the folder is
  // /x/src/a/src, whose only "/src/" is the first, giving "a/src".
  const size_t src = dir.rfind("/src/");
  if (src == std::string_view::npos) return "UNKNOWN";
  return std::string(dir.substr(src + 5));
}

std::string Join(const At& first, std::initializer_list<Value> rest) {
  std::string out = first.value.String();
  bool prevText = first.value.IsText();
  for (const Value& v : rest) {
    // A space goes only between two non-text values: ("a", 1, 2, "b", 3) joins to "a1 2b3".
    if (!prevText && !v.IsText()) out += ' ';
    out += v.String();
    prevText = v.IsText();
  }
  return out;
}

std::string JoinLine(const At& first, std::initializer_list<Value> rest) {
  std::string out = first.value.String();
  for (const Value& v : rest) {
    out += ' ';
    out += v.String();
  }
  // Added even when the last operand already ends with one, so Info("a\n") writes "a" and two line
  // ends.
  out += '\n';
  return out;
}

namespace detail {

void AppendHeader(std::string* buf, std::string_view prefix, int flag, std::string_view reqId,
                  int lvl, const struct timespec& now, std::string_view file, unsigned line) {
  if (file.empty()) {
    file = "???";
    line = 0;
  }
  buf->append(prefix);
  if (flag & (FlagDate | FlagTime | FlagMicroseconds)) {
    // Date and time come from one reading of the clock, so the date never
    // lags the time at midnight.
    const std::tm tm = port::LocalTime(now.tv_sec);
    if (flag & FlagDate) {
      AppendPadded(buf, tm.tm_year + 1900L, 4);
      *buf += '/';
      AppendPadded(buf, tm.tm_mon + 1, 2);
      *buf += '/';
      AppendPadded(buf, tm.tm_mday, 2);
      *buf += ' ';
    }
    if (flag & (FlagTime | FlagMicroseconds)) {
      AppendPadded(buf, tm.tm_hour, 2);
      *buf += ':';
      AppendPadded(buf, tm.tm_min, 2);
      *buf += ':';
      AppendPadded(buf, tm.tm_sec, 2);
      if (flag & FlagMicroseconds) {
        *buf += '.';
        // Dividing truncates to microseconds: 6005123 ns is written as 006005.
        AppendPadded(buf, now.tv_nsec / 1000, 6);
      }
      *buf += ' ';
    }
  }
  if (!reqId.empty()) {
    *buf += '[';
    buf->append(reqId);
    *buf += ']';
  }
  if ((flag & FlagLevel) && lvl >= LevelDebug && lvl <= LevelFatal) buf->append(kLevelTags[lvl]);
  if (flag & FlagModule) {
    *buf += '[';
    buf->append(ModuleOf(file));
    *buf += "] ";
  }
  if (flag & (FlagShortFile | FlagLongFile)) {
    buf->append((flag & FlagShortFile) ? ShortFile(file) : file);
    *buf += ':';
    buf->append(std::to_string(line));
    *buf += ": ";
  }
}

}  // namespace detail

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0
// when it does not start with one (bad lead byte, missing or bad
// continuation, overlong form, surrogate, above U+10FFFF).
size_t utf8Len(std::string_view s, uint32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07;
  } else {
    // Refused here: 0x80 to 0xc1, which are lone continuation bytes or overlong two-byte leads,
    // and 0xf5 and above.
    return 0;
  }
  // A sequence cut short by the end of s counts as invalid, so Quote escapes its bytes one at a
  // time.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: "\xc3\xa9" gives 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    v = (v << 6) | (b(i) & 0x3f);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) ||
      (v >= 0xd800 && v <= 0xdfff)) {
    return 0;
  }
  *cp = v;
  return n;
}

}  // namespace

std::string Quote(std::string_view text, QuoteMarks marks) {
  static const char kHex[] = "0123456789abcdef";
  const bool add = marks == QuoteMarks::kAdd;
  std::string out = add ? "\"" : "";
  auto hexByte = [&](const char* prefix, unsigned v) {
    out += prefix;
    out += kHex[(v >> 4) & 15];
    out += kHex[v & 15];
  };
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8Len(text, &cp);
    // Only the first byte is escaped and skipped; decoding restarts at the next byte, so each byte
    // of a broken sequence gets its own \xNN.
    if (n == 0) {
      hexByte("\\x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += add ? "\\\"" : "\""; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          hexByte("\\x", cp);
        } else if (cp >= 0x80 && cp <= 0x9f) {
          hexByte("\\u00", cp);
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  if (add) out += '"';
  return out;
}

Logger::Logger(std::shared_ptr<io::Writer> out, std::string prefix, int flag)
    : prefix_(std::move(prefix)), flag_(flag), out_(std::move(out)) {}

::zendry::Error Logger::Output(std::string_view reqId, int lvl, const SourceLocation& loc,
                               std::string_view s) {
  // Checked before the clock read and the lock, so a suppressed line costs one relaxed load and is
  // neither counted nor written.
  if (lvl < Level.load(std::memory_order_relaxed)) return {};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The call site comes with the operands, so it is known before the lock.
  const char* fileName = loc.file_name();
  const std::string_view file = fileName ? fileName : "";
  const unsigned line = loc.line();

  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the write, so a line whose write fails still counts.
  if (lvl >= LevelDebug && lvl <= LevelFatal) levelStats_[lvl]++;
  buf_.clear();
  detail::AppendHeader(&buf_, prefix_, flag_, reqId, lvl, now, file, line);
  buf_.append(s);
  if (!s.empty() && s.back() != '\n') buf_ += '\n';
  // With no writer the line is built and counted, then dropped with no error.
  if (!out_) return {};
  return out_->Write(buf_);
}

void Logger::PanicWith(const SourceLocation& loc, const std::string& msg) {
  (void)Output("", LevelPanic, loc, msg);
  throw PanicError(msg);
}

void Logger::FatalWith(const SourceLocation& loc, const std::string& msg) {
  (void)Output("", LevelFatal, loc, msg);
  // _Exit ends the process without destructors or atexit handlers; Output has already handed the
  // line to the writer.
  std::_Exit(1);
}

// The message ends with the stack text; Output adds the final line end when that text lacks one.
void Logger::StackWith(const SourceLocation& loc, const std::string& msg) {
  (void)Output("", LevelError, loc, msg + "\n" + port::StackTrace());
}

std::array<int64_t, 6> Logger::Stat() {
  std::lock_guard<std::mutex> lock(mu_);
  return levelStats_;
}

int Logger::Flags() {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}

void Logger::SetFlags(int flag) {
  std::lock_guard<std::mutex> lock(mu_);
  flag_ = flag;
}

std::string Logger::Prefix() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix_;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetOutputLevel(int lvl) {
  std::lock_guard<std::mutex> lock(mu_);
  Level.store(lvl);
}

void Logger::SetOutput(std::shared_ptr<io::Writer> out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = std::move(out);
}

Logger& Std() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* std = new Logger(std::make_shared<io::FdWriter>(2), "", FlagStd);
  return *std;
}

void SetOutput(std::shared_ptr<io::Writer> w) { Std().SetOutput(std::move(w)); }
void SetOutputLevel(int lvl) { Std().SetOutputLevel(lvl); }

}  // namespace zendry::log
