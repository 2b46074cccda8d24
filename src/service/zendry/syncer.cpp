#include "service/zendry/syncer.h"

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace zendry::zendry {

std::chrono::steady_clock::duration QuietPeriod(int32_t syncDuration) {
  if (syncDuration == 0) return std::chrono::milliseconds(500);
  return std::chrono::seconds(syncDuration);
}

Syncer::Syncer(SyncerOptions opts) : opts_(std::move(opts)) {}

Syncer::~Syncer() { Stop(); }

void Syncer::Start() {
  timer_.Reset(opts_.quietPeriod);
  syncThread_ = std::thread([this] { syncLoop(); });
  timerThread_ = std::thread([this] { timerLoop(); });
}

void Syncer::OnEvent() { timer_.Reset(opts_.quietPeriod); }

void Syncer::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard<std::mutex> g(condMutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    timer_.Stop();
    if (timerThread_.joinable()) timerThread_.join();
    if (syncThread_.joinable()) syncThread_.join();
  });
}

void Syncer::markDirty() {
  {
    std::lock_guard<std::mutex> g(condMutex_);
    isDirty_.store(1);
  }
  cond_.notify_one();
}

void Syncer::timerLoop() {
  while (timer_.Wait()) markDirty();
}

void Syncer::syncLoop() {
  while (doSync()) {
  }
}

bool Syncer::doSync() {
  {
    std::unique_lock<std::mutex> lk(condMutex_);
    cond_.wait(lk, [this] { return stopping_ || isDirty_.exchange(0) == 1; });
    if (stopping_) return false;
  }
  Error err = opts_.run(opts_.job);
  if (!err) return true;
  errors::Info(err, "travix.Run failed")->Detail(err)->Warn();
  std::unique_lock<std::mutex> lk(condMutex_);
  if (cond_.wait_for(lk, opts_.retryPause, [this] { return stopping_; })) return false;
  isDirty_.store(1);
  return true;
}

}  // namespace zendry::zendry
