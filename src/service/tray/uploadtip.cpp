/*
 * Builds the tool tip line for one large upload and keeps it current from a task's progress calls.
 * Upload picks the file to follow, and reads advance its byte count and send a new percentage at
 * most once per opts_.every. FileDone, FileDoneOf and End clear the line with an empty string. All
 * state sits under mu_, and sink calls are made while holding it.
 */
#include "service/tray/uploadtip.h"

#include <algorithm>

#include "base/log/log.h"

namespace zendry::tray {

std::string UploadLine(std::string_view key, int percent) {
  std::string name = log::Quote(key, log::QuoteMarks::kNone);
  if (name.size() > kUploadTipMaxName) {
    size_t cut = name.size() - kUploadTipMaxName;
    // Start at the first byte of a character, not inside one.
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
    name = "…" + name.substr(cut);
  }
  return "正在上传 " + name + "：" + std::to_string(percent) + "%";
}

UploadTip::UploadTip(std::shared_ptr<ActivitySink> sink, uint64_t id, Options opts)
    : sink_(std::move(sink)), id_(id), opts_(std::move(opts)) {}

std::chrono::steady_clock::time_point UploadTip::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::steady_clock::now();
}

int UploadTip::percentLocked() const {
  if (size_ <= 0) return 0;
  // Bytes read again after a retry count twice: never show more than all.
  return static_cast<int>(std::min<int64_t>(done_ * 100 / size_, 100));
}

void UploadTip::endLocked() {
  if (!shown_) return;
  shown_ = false;
  sink_->SetActivity(id_, "");
}

void UploadTip::Start(int64_t, int64_t) {}

void UploadTip::Upload(std::string_view key, int64_t size) {
  std::lock_guard<std::mutex> g(mu_);
  // A size exactly equal to minSize is not shown.
  if (size <= opts_.minSize) return;
  // Another large upload under way keeps the line; the same key again (an
  // upload started anew) starts it over.
  if (shown_ && key != key_) return;
  // Restarting the same key first sends the empty line, then 0%.
  endLocked();
  shown_ = true;
  key_ = std::string(key);
  size_ = size;
  done_ = 0;
  lastPercent_ = 0;
  lastShown_ = now();
  sink_->SetActivity(id_, UploadLine(key_, 0));
}

void UploadTip::Read(int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  readLocked(n);
}

void UploadTip::ReadOf(std::string_view key, int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  if (key == key_) readLocked(n);
}

void UploadTip::readLocked(int64_t n) {
  if (!shown_) return;
  done_ += n;
  const int percent = percentLocked();
  // lastPercent_ changes only when a line is sent, so a percentage held back for being too soon is
  // still sent later. For example, with 2000 bytes, reads of 500 and 500 within 250 ms show
  // nothing, and 100 more read at 250 ms show 55%.
  if (percent == lastPercent_) return;
  const auto t = now();
  if (t - lastShown_ < opts_.every) return;
  lastShown_ = t;
  lastPercent_ = percent;
  sink_->SetActivity(id_, UploadLine(key_, percent));
}

void UploadTip::FileDone() {
  std::lock_guard<std::mutex> g(mu_);
  endLocked();
}

void UploadTip::FileDoneOf(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  if (key == key_) endLocked();
}

void UploadTip::End() {
  std::lock_guard<std::mutex> g(mu_);
  endLocked();
}

}  // namespace zendry::tray
