/*
 * Animates the tray icon: openSyncState loads the program's icon and eight frames into the sink,
 * then starts a thread that blocks in FrameTimer::Wait. Each time the timer runs out while state_
 * is 1, that thread shows the next frame and re-arms the timer. Starts arm the timer at zero and
 * stops disarm it and show the idle icon, both under the mu_ the thread takes for each frame.
 * syncReportor passes every report on to the indicator and the writer, and at each run's end gives
 * the trouble sink a line built by RunFailure from the first failed item seen on the calling
 * thread.
 */
#include "service/tray/syncstate.h"

#include "service/tray/cause.h"

#include <algorithm>
#include <cerrno>

#include "base/env/env.h"
#include "base/errors/errors.h"

namespace zendry::tray {

// Index 13 is the '0' after "tray_sync", so k=7 gives "img/tray_sync7.ico".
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

// Returns true once per arming and disarms, so the caller must Reset for the next tick; Shutdown
// wins even over an armed timer.
bool FrameTimer::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (down_) return false;
    if (!armed_) {
      cv_.wait(l);
      continue;
    }
    // Copied because wait_until drops the lock and a Reset may move deadline_; the next pass of
    // the loop reads the new value.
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

// Shutdown makes Wait return false so loop ends; without it join would block on a thread waiting
// for a timer nobody arms.
syncState::~syncState() {
  timer_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

// The constructor is private, hence new; the program's icon is loaded and shown before the frames,
// so a frame that fails leaves one picture shown.
syncState::OpenResult syncState::openSyncState(std::shared_ptr<IconSink> ni) {
  std::shared_ptr<syncState> s(new syncState(std::move(ni)));
  // Whatever was loaded goes again when the set-up fails.
  auto fail = [&s](const Error& err, const char* what) -> OpenResult {
    s->ni_->Release();
    return {nullptr, errors::Info(err, what)->Detail(err)};
  };
  if (Error err = s->ni_->Load(kAppPicture, "img/app.ico")) return fail(err, "newSyncState: NewIconFromFile failed");
  if (Error err = s->ni_->SetIcon(kAppPicture)) return fail(err, "newSyncState: ni.SetIcon failed");
  for (int k = 0; k < kFrameCount; ++k) {
    if (Error err = s->ni_->Load(k, FrameFile(k))) return fail(err, "newSyncState: NewIconFromFile failed");
  }
  s->loaded_ = true;
  s->hasTimer_ = true;  // made stopped: it runs only when restarted
  // The raw pointer stays valid because the destructor joins before members go; the thread starts
  // only after every load succeeded, so failure paths need no join.
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return {s, {}};
}

void syncState::loop() {
  while (timer_.Wait()) {
    std::lock_guard<std::mutex> g(mu_);
    // A stop that came after the timer ran out has shown the program's icon
    // already; a frame now would cover it.
    if (state_.load() != 1 || !loaded_) continue;
    // index_ starts at 0, so the first frame ever is 1; after 7 comes 8 % 8 = 0.
    const uint32_t i = index_.fetch_add(1) + 1;
    (void)ni_->SetIcon(static_cast<int>(i % kFrameCount));
    // Re-armed only here, under mu_ with state_ 1, so a stop that disarmed the timer is never
    // undone.
    timer_.Reset(kFrameInterval);
  }
}

void syncState::startLocked() {
  state_.store(1);
  // A zero duration makes Wait see the deadline passed at once; a start while animating pulls the
  // next frame forward.
  timer_.Reset(std::chrono::steady_clock::duration::zero());
}

void syncState::stopLocked() {
  // All under mu_, so the loop, which checks state_ under the same lock, cannot show a frame after
  // this idle icon.
  timer_.Stop();
  state_.store(0);
  showIdleLocked();
}

void syncState::showIdleLocked() {
  if (!loaded_) return;
  (void)ni_->SetIcon(trouble_ ? kBadgePicture : kAppPicture);
}

void syncState::SetTrouble(bool trouble) {
  std::lock_guard<std::mutex> g(mu_);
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
  // Clearing loaded_ makes later starts harmless: the loop skips without re-arming and
  // showIdleLocked shows nothing.
  if (hasTimer_) stopLocked();
  if (loaded_) ni_->Release();
  loaded_ = false;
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
  // Count and stop share mu_ with StartReport, so another run's start cannot land between the
  // decrement and the stop; failCount and err do not matter here.
  const int32_t left = nproc_.fetch_sub(1) - 1;
  if (left == 0) stopLocked();
}

void syncReportor::StartReport() {
  if (state_) state_->StartReport();
  if (reportor_) reportor_->StartReport();
}

void syncReportor::Report(proto::ItemRef item) {
  // Keyed by thread so runs on different sync threads each keep their own first failure;
  // try_emplace leaves an earlier one in place.
  if (trouble_ && item && item->Err) {
    std::lock_guard<std::mutex> g(mu_);
    // The first failure of the run is the one to tell: later ones often
    // follow from it (one lost connection fails every upload after it).
    firstFailed_.try_emplace(std::this_thread::get_id(), item);
  }
  if (reportor_) reportor_->Report(std::move(item));
}

std::string RunFailure(int failCount, const Error& err, const proto::ItemRef& firstFailed) {
  // Failed items with a first item win over err. Example: 2 items, first "dir/b.txt" with "bad
  // token" and no words from Cause give "2 个文件同步失败，第一个：dir/b.txt: bad token".
  if (failCount > 0 && firstFailed) {
    const std::string count = std::to_string(failCount) + " 个文件同步失败";
    const std::string words = Cause(firstFailed->Err, firstFailed->Key);
    if (!words.empty()) return words + "（" + count + "）";
    return count + "，第一个：" + firstFailed->Key + ": " + firstFailed->Err.Text();
  }
  if (err) {
    const std::string words = Cause(err);
    if (!words.empty()) return words;
    return err.As<errors::ErrorInfo>() ? ChainSummary(errors::Detail(err)) : err.Text();
  }
  if (failCount > 0) return std::to_string(failCount) + " 个文件同步失败";
  return {};
}

void syncReportor::EndReport(int failCount, Error err) {
  if (trouble_) {
    proto::ItemRef first;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Erased at every run's end, clean or not, so the next run on this thread starts with no
      // stale failure.
      auto it = firstFailed_.find(std::this_thread::get_id());
      if (it != firstFailed_.end()) {
        first = std::move(it->second);
        firstFailed_.erase(it);
      }
    }
    // A run counts as failed even with no recorded item; RunFailure then falls back to err or the
    // count.
    if (err || failCount > 0) {
      trouble_->RunFailed(RunFailure(failCount, err, first));
    } else {
      trouble_->RunSucceeded();
    }
  }
  // After the trouble sink: a TrayTrouble attached to this indicator has already set the badge, so
  // the stop in EndReport shows the right idle icon.
  if (state_) state_->EndReport(failCount, err);
  if (reportor_) reportor_->EndReport(failCount, err);
}

}  // namespace zendry::tray
