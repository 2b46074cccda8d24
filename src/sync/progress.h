// Progress of a pass: the run tells an observer how many operations and
// upload bytes lie ahead, then the bytes read for each upload as they are
// read and each operation as it ends. ProgressMeter turns those counts into
// one line of text; TerminalLine keeps that line updated in place on a
// terminal ("\r", erased at the end).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io/io.h"

namespace zendry::sync {

// Observer of a pass. Start, FileDone and End come from the run's thread;
// Read may also come from a destination's own threads (an upload that reads
// its file by offset in parallel), so implementations must allow that.
class Progress {
 public:
  virtual ~Progress() = default;
  // Once, before the first operation: the operations of the pass and the
  // bytes its uploads are expected to read.
  virtual void Start(int64_t files, int64_t bytes) = 0;
  // An upload of `key` (`size` bytes, as listed) begins; its bytes follow
  // through Read, and the FileDone of its operation ends it. A move that
  // has to upload its file again tells it too. Nothing by default.
  virtual void Upload(std::string_view key, int64_t size) {
    (void)key;
    (void)size;
  }
  // `n` more bytes of an upload were read from the source.
  virtual void Read(int64_t n) = 0;
  // One operation ended, done or failed.
  virtual void FileDone() = 0;
  // The same, naming the upload's key and the operation's key: several
  // uploads may run at once, and an observer that follows one file tells
  // them apart by these. By default they are Read and FileDone.
  virtual void ReadOf(std::string_view key, int64_t n) {
    (void)key;
    Read(n);
  }
  virtual void FileDoneOf(std::string_view key) {
    (void)key;
    FileDone();
  }
  // The pass is over.
  virtual void End() = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Counts and the text of the progress line. Not thread-safe. The clock
// (null: steady_clock) times the rate from Start.
class ProgressMeter {
 public:
  explicit ProgressMeter(Clock clock = nullptr);
  void Start(int64_t files, int64_t bytes);
  void Read(int64_t n) { bytesDone_ += n; }
  void FileDone() { ++filesDone_; }

  // "3/10 files, 1.5 MiB/4.0 MiB, 512.0 KiB/s, 0:05 left". The rate and the
  // time left show as "--" until a byte was read after some time passed.
  // Bytes done never show above the total (retried reads count twice).
  std::string Line() const;

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point start_{};
  int64_t files_ = 0, bytes_ = 0, filesDone_ = 0, bytesDone_ = 0;
};

// "0 B", "999 B", "1.0 KiB", "12.3 MiB", "1.5 GiB": binary units, one decimal.
std::string HumanBytes(int64_t n);

// Keeps the progress line updated in place on `out` (a terminal): each
// drawing is "\r" + the line + "\x1b[K" (erase the rest of the old line),
// at most once per `every` by the clock (Start and End always draw), and End
// erases it ("\r\x1b[K"). Thread-safe. `out` is not owned.
class TerminalLine final : public Progress {
 public:
  explicit TerminalLine(io::Writer* out, Clock clock = nullptr,
                        std::chrono::milliseconds every = std::chrono::milliseconds(100));
  void Start(int64_t files, int64_t bytes) override;
  void Read(int64_t n) override;
  void FileDone() override;
  void End() override;
  // Erases the line so other output can be written on the same terminal;
  // the next event draws it again.
  void Clear();

 private:
  std::chrono::steady_clock::time_point now() const;
  void drawLocked(bool force);

  io::Writer* out_;
  Clock clock_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  ProgressMeter meter_;
  bool running_ = false, shown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Wraps `inner` so that every byte read from it is passed to
// progress->Read. The wrapper offers ReaderAt (reads by offset, counted
// too) exactly when `inner` does, so a destination picks the same way to
// upload. Neither pointer is owned.
std::unique_ptr<io::Reader> CountingReader(io::Reader* inner, Progress* progress,
                                           std::string_view key = {});

}  // namespace zendry::sync
