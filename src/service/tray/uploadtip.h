// The tray's view of a long upload: while a task uploads a file larger than
// a few MiB, one line names the file and how much of it has gone up
// ("正在上传 photos/big.mov：42%"); the tray shows it at the top of its tool
// tip and drops it when the upload ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sync/progress.h"

namespace zendry::tray {

// Uploads of more than this many bytes are shown.
inline constexpr int64_t kUploadTipMinSize = 4 << 20;
// The line of an upload changes at most this often (its start and end
// always show).
inline constexpr std::chrono::milliseconds kUploadTipEvery{250};
// Names longer than this many bytes show their last part only.
inline constexpr size_t kUploadTipMaxName = 80;

// Where the lines go: one line per source `id`, an empty line removing it.
// Called from the sync threads (and a destination's upload threads); must
// not block on the window thread.
class ActivitySink {
 public:
  virtual ~ActivitySink() = default;
  virtual void SetActivity(uint64_t id, std::string line) = 0;
};

// The line for `key` with `percent` done: control bytes of the name escaped
// (log::Quote), a long name cut to its last kUploadTipMaxName bytes (never
// inside a UTF-8 sequence) behind "…".
std::string UploadLine(std::string_view key, int percent);

// Follows the runs of one task (a sync::Progress) and tells `sink` the line
// of its current large upload. Thread-safe: reads may come from several
// upload threads at once.
class UploadTip final : public sync::Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    int64_t minSize = kUploadTipMinSize;
    std::chrono::steady_clock::duration every = kUploadTipEvery;
    Clock clock;  // null: steady_clock
  };
  // `sink` is shared by the tips of all tasks; `id` tells them apart.
  UploadTip(std::shared_ptr<ActivitySink> sink, uint64_t id, Options opts);
  UploadTip(std::shared_ptr<ActivitySink> sink, uint64_t id) : UploadTip(std::move(sink), id, Options{}) {}

  void Start(int64_t files, int64_t bytes) override;
  void Upload(std::string_view key, int64_t size) override;
  void Read(int64_t n) override;
  void FileDone() override;
  // With several uploads at once the line follows one large upload: the
  // reads and the end of other files leave it alone.
  void ReadOf(std::string_view key, int64_t n) override;
  void FileDoneOf(std::string_view key) override;
  void End() override;

 private:
  std::chrono::steady_clock::time_point now() const;
  void endLocked();
  int percentLocked() const;
  void readLocked(int64_t n);

  const std::shared_ptr<ActivitySink> sink_;
  const uint64_t id_;
  const Options opts_;
  std::mutex mu_;  // guards the fields below; sink calls are made under it, in order
  bool shown_ = false;
  std::string key_;
  int64_t size_ = 0, done_ = 0;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace zendry::tray
