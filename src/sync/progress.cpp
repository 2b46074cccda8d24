/*
 * Turns a pass's counts into one line of progress text and forwards the bytes read by uploads to
 * an observer. ProgressMeter holds the planned and done counts and builds the line; TerminalLine
 * wraps one meter behind a mutex, redraws it in place at most once per interval, and must get
 * Start before its draws show anything. The counting readers sit between a source file and an
 * upload, reporting each positive read to Progress::ReadOf under the file's key.
 */
#include "sync/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace zendry::sync {
namespace {

std::chrono::steady_clock::time_point timeOf(const Clock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::string duration(int64_t sec) {
  // Hours appear only from 3600 s on: 3725 gives "1:02:05", 125 gives "2:05".
  if (sec >= 3600) return fmt::format("{}:{:02}:{:02}", sec / 3600, sec / 60 % 60, sec % 60);
  return fmt::format("{}:{:02}", sec / 60, sec % 60);
}

}  // namespace

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

ProgressMeter::ProgressMeter(Clock clock) : clock_(std::move(clock)) {}

void ProgressMeter::Start(int64_t files, int64_t bytes) {
  files_ = files;
  bytes_ = bytes;
  filesDone_ = bytesDone_ = 0;
  start_ = timeOf(clock_);
}

std::string ProgressMeter::Line() const {
  // An upload in place of a failed rename reads more than was planned.
  const int64_t total = std::max(bytes_, bytesDone_);
  const int64_t done = std::min(bytesDone_, total);
  std::string line = fmt::format("{}/{} files, {}/{}", filesDone_, files_, HumanBytes(done),
                                 HumanBytes(total));
  const double sec = std::chrono::duration<double>(timeOf(clock_) - start_).count();
  // Without elapsed time or a byte read the rate would divide by zero or be zero.
  if (sec <= 0 || done == 0) return line + ", -- B/s, -- left";
  const double rate = done / sec;
  // Adds 0.5 before truncating so the seconds left are rounded to the nearest.
  const auto left = static_cast<int64_t>((total - done) / rate + 0.5);
  return line + ", " + HumanBytes(static_cast<int64_t>(rate)) + "/s, " + duration(left) + " left";
}

TerminalLine::TerminalLine(io::Writer* out, Clock clock, std::chrono::milliseconds every)
    : out_(out), clock_(clock), every_(every), meter_(std::move(clock)) {}

std::chrono::steady_clock::time_point TerminalLine::now() const { return timeOf(clock_); }

void TerminalLine::drawLocked(bool force) {
  if (!running_) return;
  const auto t = now();
  // A line not yet shown draws at once; otherwise draws closer than every_ apart are skipped.
  if (!force && shown_ && t - lastDraw_ < every_) return;
  lastDraw_ = t;
  shown_ = true;
  (void)out_->Write("\r" + meter_.Line() + "\x1b[K");
}

void TerminalLine::Start(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  meter_.Start(files, bytes);
  running_ = true;
  drawLocked(true);
}

void TerminalLine::Read(int64_t n) {
  std::lock_guard lock(mu_);
  meter_.Read(n);
  drawLocked(false);
}

void TerminalLine::FileDone() {
  std::lock_guard lock(mu_);
  meter_.FileDone();
  drawLocked(false);
}

void TerminalLine::End() {
  std::lock_guard lock(mu_);
  if (shown_) (void)out_->Write("\r\x1b[K");
  // Clearing running_ stops later Read or FileDone events from drawing until the next Start.
  running_ = shown_ = false;
}

void TerminalLine::Clear() {
  std::lock_guard lock(mu_);
  if (shown_) (void)out_->Write("\r\x1b[K");
  // running_ stays set and shown_ is false, so the next event redraws even inside the interval.
  shown_ = false;
}

namespace {

class counting : public io::Reader, public io::Relay {
 public:
  counting(io::Reader* inner, Progress* progress, std::string_view key)
      : inner_(inner), progress_(progress), key_(key) {}
  io::ReadResult Read(char* buf, size_t len) override {
    io::ReadResult r = inner_->Read(buf, len);
    if (r.n > 0) progress_->ReadOf(key_, static_cast<int64_t>(r.n));
    return r;
  }
  const io::Reader* Origin() const override { return inner_; }

 protected:
  io::Reader* inner_;
  Progress* progress_;
  const std::string key_;
};

class countingAt final : public counting, public io::ReaderAt {
 public:
  countingAt(io::Reader* inner, io::ReaderAt* at, Progress* progress, std::string_view key)
      : counting(inner, progress, key), at_(at) {}
  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    io::ReadResult r = at_->ReadAt(buf, len, off);
    if (r.n > 0) progress_->ReadOf(key_, static_cast<int64_t>(r.n));
    return r;
  }

 private:
  io::ReaderAt* at_;
};

}  // namespace

std::unique_ptr<io::Reader> CountingReader(io::Reader* inner, Progress* progress,
                                           std::string_view key) {
  // Offers ReaderAt only when the inner reader has it, so offset reads are also counted under the
  // same key.
  if (auto* at = dynamic_cast<io::ReaderAt*>(inner)) {
    return std::make_unique<countingAt>(inner, at, progress, key);
  }
  return std::make_unique<counting>(inner, progress, key);
}

}  // namespace zendry::sync
