#include "apps/zendry/syncstate.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>
#include <cerrno>

#include "base/errors/errors.h"

namespace zendry::tray {

IconResult NewIconFromFile(const std::string& path) {
  const QString name = QString::fromStdString(path);
  if (!QFileInfo(name).isFile()) return {QIcon(), Error::Sys(ENOENT, "open " + path)};
  QImageReader reader(name);
  QIcon icon;
  // An .ico file holds one picture per size; keep every one.
  for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage img = reader.read();
    if (img.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(img));
  }
  if (icon.isNull() || icon.availableSizes().isEmpty()) {
    return {QIcon(), Error::New("read " + path + ": " + reader.errorString().toStdString())};
  }
  return {icon, {}};
}

IconResult LoadIcon(const std::vector<std::string>& dirs, const std::string& rel) {
  IconResult first;
  bool tried = false;
  for (const auto& dir : dirs) {
    IconResult r = NewIconFromFile(dir.empty() ? rel : dir + "/" + rel);
    if (!r.err) return r;
    if (!tried) first = r;
    tried = true;
  }
  if (!tried) return NewIconFromFile(rel);
  return first;
}

std::string FrameFile(int k) {
  std::string name = "img/tray_sync0.ico";
  name[13] = static_cast<char>('0' + k);
  return name;
}

void FrameTimer::Reset(std::chrono::steady_clock::duration d) {
  std::lock_guard<std::mutex> g(mu_);
  armed_ = true;
  deadline_ = std::chrono::steady_clock::now() + d;
  cv_.notify_all();
}

void FrameTimer::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  armed_ = false;
  cv_.notify_all();
}

bool FrameTimer::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (down_) return false;
    if (!armed_) {
      cv_.wait(l);
      continue;
    }
    const auto deadline = deadline_;
    if (std::chrono::steady_clock::now() >= deadline) {
      armed_ = false;
      return true;
    }
    cv_.wait_until(l, deadline);
  }
}

void FrameTimer::Shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  down_ = true;
  cv_.notify_all();
}

syncState::syncState(std::shared_ptr<IconSink> ni) : ni_(std::move(ni)) {}

syncState::~syncState() {
  timer_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

syncState::OpenResult syncState::openSyncState(std::shared_ptr<IconSink> ni,
                                               const std::vector<std::string>& dirs) {
  std::shared_ptr<syncState> s(new syncState(std::move(ni)));
  auto app = LoadIcon(dirs, "img/app.ico");
  if (app.err) return {nullptr, errors::Info(app.err, "newSyncState: NewIconFromFile failed")->Detail(app.err)};
  s->appIcon_ = app.icon;
  if (Error err = s->ni_->SetIcon(kAppPicture, s->appIcon_)) {
    return {nullptr, errors::Info(err, "newSyncState: ni.SetIcon failed")->Detail(err)};
  }
  for (int k = 0; k < kFrameCount; ++k) {
    auto frame = LoadIcon(dirs, FrameFile(k));
    if (frame.err) {
      return {nullptr, errors::Info(frame.err, "newSyncState: NewIconFromFile failed")->Detail(frame.err)};
    }
    s->stateIcons_.push_back(frame.icon);
  }
  s->hasTimer_ = true;  // made stopped: it runs only when restarted
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return {s, {}};
}

void syncState::loop() {
  while (timer_.Wait()) {
    std::lock_guard<std::mutex> g(mu_);
    // A stop that came after the timer ran out has shown the program's icon
    // already; a frame now would cover it.
    if (state_.load() != 1 || stateIcons_.empty()) continue;
    const uint32_t i = index_.fetch_add(1) + 1;
    (void)ni_->SetIcon(static_cast<int>(i % kFrameCount), stateIcons_[i % kFrameCount]);
    timer_.Reset(kFrameInterval);
  }
}

void syncState::startLocked() {
  state_.store(1);
  timer_.Reset(std::chrono::steady_clock::duration::zero());
}

void syncState::stopLocked() {
  timer_.Stop();
  state_.store(0);
  if (!appIcon_.isNull()) (void)ni_->SetIcon(kAppPicture, appIcon_);
}

void syncState::startSync() {
  std::lock_guard<std::mutex> g(mu_);
  startLocked();
}

void syncState::stopSync() {
  std::lock_guard<std::mutex> g(mu_);
  stopLocked();
}

Error syncState::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (hasTimer_) stopLocked();
  stateIcons_.clear();
  appIcon_ = QIcon();
  return {};
}

void syncState::StartReport() {
  std::lock_guard<std::mutex> g(mu_);
  nproc_.fetch_add(1);
  startLocked();
}

void syncState::Report(proto::ItemRef) {}

void syncState::EndReport(int failCount, Error err) {
  std::lock_guard<std::mutex> g(mu_);
  const int32_t left = nproc_.fetch_sub(1) - 1;
  if (left == 0 && !err && failCount == 0) stopLocked();
}

void syncReportor::StartReport() {
  if (state_) state_->StartReport();
  if (reportor_) reportor_->StartReport();
}

void syncReportor::Report(proto::ItemRef item) {
  if (reportor_) reportor_->Report(std::move(item));
}

void syncReportor::EndReport(int failCount, Error err) {
  if (state_) state_->EndReport(failCount, err);
  if (reportor_) reportor_->EndReport(failCount, err);
}

}  // namespace zendry::tray
