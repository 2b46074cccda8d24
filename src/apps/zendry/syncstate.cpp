/*
 * Loads the tray pictures from disk and animates the tray icon while synchronisation runs.
 * syncState keeps the program's icon, a badged copy for trouble, and the animation frames. A
 * worker thread blocked in FrameTimer::Wait shows the next frame each time the timer runs out,
 * then rearms it. Start and stop calls made under mu_ arm or disarm the timer and put back the
 * idle picture. StartReport and EndReport count overlapping runs, so the animation stops only when
 * the last run ends. syncReportor sits in front of a syncState and another reporter, turning each
 * run's outcome into a trouble message before forwarding the calls.
 */
#include "apps/zendry/syncstate.h"

#include <QImageReader>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cerrno>

#include "base/env/env.h"
#include "base/errors/errors.h"

namespace zendry::tray {

IconResult NewIconFromFile(const std::string& path) {
  const QString name = QString::fromStdString(path);
  env::FileInfo info;
  // A failed stat and a path that is not a regular file, such as a folder, both give the same
  // not-found error.
  if (env::Env::Default()->Stat(path, &info) || info.type != env::FileType::kRegular) {
    return {QIcon(), Error::Sys(ENOENT, "open " + path)};
  }
  QImageReader reader(name);
  QIcon icon;
  // An .ico file holds one picture per size; keep every one.
  for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
    // A reader that reports no count still gets one read. A failed jump or read ends the loop and
    // keeps the pictures read before it.
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage img = reader.read();
    if (img.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(img));
  }
  // Fails only when no picture at all was read, quoting the reader's message.
  if (icon.isNull() || icon.availableSizes().isEmpty()) {
    return {QIcon(), Error::New("read " + path + ": " + reader.errorString().toStdString())};
  }
  return {icon, {}};
}

// Tries rel under each folder in order and returns the first icon that loads. If all fail, it
// returns the error from the first folder. An empty folder entry means rel as given, and an empty
// list tries rel alone.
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

// Draws a red disc with a white '!' over the lower-right corner of each of base's sizes, or of
// blank 16, 32 and 48 pixel canvases when base has no sizes.
QIcon BadgeIcon(const QIcon& base) {
  QIcon out;
  QList<QSize> sizes = base.availableSizes();
  if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(32, 32), QSize(48, 48)};
  for (const QSize& size : sizes) {
    QPixmap pm = base.pixmap(size);
    // A size the base cannot render becomes a transparent canvas, so the badge still appears.
    if (pm.isNull()) {
      pm = QPixmap(size);
      pm.fill(Qt::transparent);
    }
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The disc spans 9/16 of the width, at least 6 pixels. At 32 pixels, d is 18, the disc sits at
    // (14,14), the pen is 1.8 wide and the text is 13 pixels high. At 16 pixels, d is 9 and the
    // text is 6 pixels.
    const int d = std::max(6, pm.width() * 9 / 16);
    const QRect disc(pm.width() - d, pm.height() - d, d, d);
    p.setPen(QPen(Qt::white, std::max(1.0, d / 10.0)));
    p.setBrush(QColor(0xd0, 0x1c, 0x1c));
    // Shrunk by one pixel on each side so the outline stays inside the pixmap.
    p.drawEllipse(disc.adjusted(1, 1, -1, -1));
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(std::max(5, d * 3 / 4));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(disc, Qt::AlignCenter, QStringLiteral("!"));
    p.end();
    out.addPixmap(pm);
  }
  return out;
}

// Overwrites index 13, the digit after "sync", so k must be 0 to 9; for example, 3 gives
// img/tray_sync3.ico.
std::string FrameFile(int k) {
  std::string name = "img/tray_sync0.ico";
  name[13] = static_cast<char>('0' + k);
  return name;
}

// Arms the timer to run out d from now, replacing any earlier deadline, and wakes the waiting
// thread so it picks up the new deadline.
void FrameTimer::Reset(std::chrono::steady_clock::duration d) {
  std::lock_guard<std::mutex> g(mu_);
  armed_ = true;
  deadline_ = std::chrono::steady_clock::now() + d;
  cv_.notify_all();
}

// Disarms without ending: Wait goes back to waiting until the next Reset.
void FrameTimer::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  armed_ = false;
  cv_.notify_all();
}

// Blocks until an armed deadline passes, then disarms and returns true, so each Reset yields at
// most one true; returns false only after Shutdown. State is re-read after every wake, so a Reset
// or Stop during the wait takes effect and spurious wakes just loop.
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

// Permanent: every later Wait returns false at once.
void FrameTimer::Shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  down_ = true;
  cv_.notify_all();
}

syncState::syncState(std::shared_ptr<IconSink> ni) : ni_(std::move(ni)) {}

// Shutdown ends the worker's Wait loop. Joining here, in the destructor body before any member is
// destroyed, keeps loop from touching freed state.
syncState::~syncState() {
  timer_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

syncState::OpenResult syncState::openSyncState(std::shared_ptr<IconSink> ni,
                                               const std::vector<std::string>& dirs) {
  std::shared_ptr<syncState> s(new syncState(std::move(ni)));
  auto app = LoadIcon(dirs, "img/app.ico");
  // A missing program icon fails the whole open.
  if (app.err) return {nullptr, errors::Info(app.err, "newSyncState: NewIconFromFile failed")->Detail(app.err)};
  s->appIcon_ = app.icon;
  s->badgeIcon_ = BadgeIcon(app.icon);
  // The program's icon is set before the frames load, so it is already on the tray even if a frame
  // fails below.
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
  // The worker holds a raw pointer; the destructor joins it, so the thread cannot outlive the
  // object.
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return {s, {}};
}

void syncState::loop() {
  // Each true from Wait shows one frame and rearms for kFrameInterval. index_ is never reset, so a
  // new run continues the cycle from where the last run stopped instead of from frame 0.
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
  // A zero duration makes the worker's Wait return at once, so the first frame appears without
  // waiting an interval.
  timer_.Reset(std::chrono::steady_clock::duration::zero());
}

void syncState::stopLocked() {
  // Disarming and showing the idle picture both happen under mu_, which loop also holds while
  // drawing, so no frame can land in between.
  timer_.Stop();
  state_.store(0);
  showIdleLocked();
}

// Shows the badged icon while trouble is set, otherwise the program's icon; does nothing once
// Close has cleared both.
void syncState::showIdleLocked() {
  if (trouble_ && !badgeIcon_.isNull()) {
    (void)ni_->SetIcon(kBadgePicture, badgeIcon_);
  } else if (!appIcon_.isNull()) {
    (void)ni_->SetIcon(kAppPicture, appIcon_);
  }
}

void syncState::SetTrouble(bool trouble) {
  std::lock_guard<std::mutex> g(mu_);
  // Setting the current value again does nothing.
  if (trouble_ == trouble) return;
  trouble_ = trouble;
  // While animating the next stop shows the right idle icon.
  if (state_.load() == 0) showIdleLocked();
}

bool syncState::trouble() {
  std::lock_guard<std::mutex> g(mu_);
  return trouble_;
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
  // Stops the animation and shows the idle picture before the icons are dropped; with them
  // cleared, later stops set nothing. The worker thread runs on until the destructor.
  if (hasTimer_) stopLocked();
  stateIcons_.clear();
  appIcon_ = QIcon();
  badgeIcon_ = QIcon();
  return {};
}

void syncState::StartReport() {
  std::lock_guard<std::mutex> g(mu_);
  // Every run start is counted and restarts the animation, even if it is already running.
  nproc_.fetch_add(1);
  startLocked();
}

void syncState::Report(proto::ItemRef) {}

void syncState::EndReport(int failCount, Error err) {
  std::lock_guard<std::mutex> g(mu_);
  const int32_t left = nproc_.fetch_sub(1) - 1;
  // The animation stops only when the count of open runs reaches zero; for example, two starts and
  // one end leave it running.
  if (left == 0) stopLocked();
}

void syncReportor::StartReport() {
  // Each target is optional, and a null one is skipped.
  if (state_) state_->StartReport();
  if (reportor_) reportor_->StartReport();
}

void syncReportor::Report(proto::ItemRef item) {
  // Keeps the latest failed item for each calling thread, and only when a trouble sink is set,
  // before passing the item on.
  if (trouble_ && item && item->Err) {
    std::lock_guard<std::mutex> g(mu_);
    lastFailed_[std::this_thread::get_id()] = item->Key + ": " + item->Err.Text();
  }
  if (reportor_) reportor_->Report(std::move(item));
}

void syncReportor::EndReport(int failCount, Error err) {
  // An error outweighs failed items. An error that carries chain info is summarised from its
  // detail; any other error gives its plain text. A positive failCount gives a count message, with
  // this thread's last failed item appended when one was recorded. Otherwise the run counts as a
  // success. The recorded item is erased so it cannot carry into this thread's next run.
  if (trouble_) {
    std::string lastItem;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = lastFailed_.find(std::this_thread::get_id());
      if (it != lastFailed_.end()) {
        lastItem = std::move(it->second);
        lastFailed_.erase(it);
      }
    }
    if (err) {
      trouble_->RunFailed(err.As<errors::ErrorInfo>() ? ChainSummary(errors::Detail(err)) : err.Text());
    } else if (failCount > 0) {
      std::string what = std::to_string(failCount) + " 个文件同步失败";
      if (!lastItem.empty()) what += "，最后一个：" + lastItem;
      trouble_->RunFailed(what);
    } else {
      trouble_->RunSucceeded();
    }
  }
  if (state_) state_->EndReport(failCount, err);
  if (reportor_) reportor_->EndReport(failCount, err);
}

}  // namespace zendry::tray
