#include "base/log/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace zendry::log {
namespace {

constexpr const char* kLevelTags[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

// Appends `n` in decimal, zero-padded to `width` (a wider number is kept whole).
void AppendPadded(std::string* buf, long n, int width) {
  std::string digits = std::to_string(n);
  if (static_cast<int>(digits.size()) < width) buf->append(width - digits.size(), '0');
  buf->append(digits);
}

std::string_view ShortFile(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return file;
  return file.substr(slash + 1);
}

}  // namespace

std::string ModuleOf(std::string_view file) {
  const size_t last = file.rfind('/');
  if (last == std::string_view::npos) return "UNKNOWN";
  const std::string_view dir = file.substr(0, last);
  const size_t src = dir.rfind("/src/");
  if (src == std::string_view::npos) return "UNKNOWN";
  return std::string(dir.substr(src + 5));
}

std::string Join(const At& first, std::initializer_list<Value> rest) {
  std::string out = first.value.String();
  bool prevText = first.value.IsText();
  for (const Value& v : rest) {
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
  out += '\n';
  return out;
}

Logger::Logger(std::shared_ptr<io::Writer> out, std::string prefix, int flag)
    : prefix_(std::move(prefix)), flag_(flag), out_(std::move(out)) {}

void Logger::FormatHeader(std::string_view reqId, int lvl, const struct timespec& now,
                          std::string_view file, unsigned line) {
  buf_.append(prefix_);
  if (flag_ & (FlagDate | FlagTime | FlagMicroseconds)) {
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    if (flag_ & FlagDate) {
      AppendPadded(&buf_, tm.tm_year + 1900L, 4);
      buf_ += '/';
      AppendPadded(&buf_, tm.tm_mon + 1, 2);
      buf_ += '/';
      AppendPadded(&buf_, tm.tm_mday, 2);
      buf_ += ' ';
    }
    if (flag_ & (FlagTime | FlagMicroseconds)) {
      AppendPadded(&buf_, tm.tm_hour, 2);
      buf_ += ':';
      AppendPadded(&buf_, tm.tm_min, 2);
      buf_ += ':';
      AppendPadded(&buf_, tm.tm_sec, 2);
      if (flag_ & FlagMicroseconds) {
        buf_ += '.';
        AppendPadded(&buf_, now.tv_nsec / 1000, 6);
      }
      buf_ += ' ';
    }
  }
  if (!reqId.empty()) {
    buf_ += '[';
    buf_.append(reqId);
    buf_ += ']';
  }
  if (flag_ & FlagLevel) buf_.append(kLevelTags[lvl]);
  if (flag_ & FlagModule) {
    buf_ += '[';
    buf_.append(file == "???" ? std::string("UNKNOWN") : ModuleOf(file));
    buf_ += "] ";
  }
  if (flag_ & (FlagShortFile | FlagLongFile)) {
    buf_.append((flag_ & FlagShortFile) ? ShortFile(file) : file);
    buf_ += ':';
    buf_.append(std::to_string(line));
    buf_ += ": ";
  }
}

::zendry::Error Logger::Output(std::string_view reqId, int lvl, const std::source_location& loc,
                               std::string_view s) {
  if (lvl < Level.load(std::memory_order_relaxed)) return {};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The call site comes with the operands, so it is known before the lock.
  const char* fileName = loc.file_name();
  const std::string_view file = (fileName && *fileName) ? fileName : "???";
  const unsigned line = (fileName && *fileName) ? loc.line() : 0;

  std::lock_guard<std::mutex> lock(mu_);
  levelStats_[lvl]++;
  buf_.clear();
  FormatHeader(reqId, lvl, now, file, line);
  buf_.append(s);
  if (!s.empty() && s.back() != '\n') buf_ += '\n';
  if (!out_) return {};
  return out_->Write(buf_);
}

void Logger::PanicWith(const std::source_location& loc, const std::string& msg) {
  Output("", LevelPanic, loc, msg);
  throw PanicError(msg);
}

void Logger::FatalWith(const std::source_location& loc, const std::string& msg) {
  Output("", LevelFatal, loc, msg);
  std::_Exit(1);
}

void Logger::StackWith(const std::source_location& loc, const std::string& msg) {
  void* frames[128];
  const int n = backtrace(frames, 128);
  std::string text = msg + "\n";
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && text.size() < (1u << 20); ++i) {
      text += symbols[i];
      text += '\n';
    }
    std::free(symbols);
  }
  Output("", LevelError, loc, text);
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
