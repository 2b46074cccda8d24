#include "service/zendry/clock.h"

#include <algorithm>

namespace zendry::zendry {
namespace {

class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 time_point deadline) override {
    if (deadline == time_point::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, deadline);
    }
  }
};

}  // namespace

Clock* Clock::Real() {
  static RealClock* clock = new RealClock();
  return clock;
}

Clock::time_point FakeClock::Now() {
  std::lock_guard g(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          time_point deadline) {
  {
    // Registered before the time is looked at: an Advance after this point
    // finds the waiter, one before it is seen in now_.
    std::lock_guard g(mu_);
    if (now_ >= deadline) return;
    waiters_.push_back({lk.mutex(), &cv});
  }
  changed_.notify_all();
  cv.wait(lk);
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.cv == &cv && w.mu == lk.mutex(); });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  changed_.notify_all();
}

void FakeClock::Advance(duration d) {
  std::vector<Waiter> wake;
  {
    std::lock_guard g(mu_);
    now_ += d;
    // Woken waiters leave the list now, so AwaitWaiters counts only those
    // that have looked at the new time and wait again.
    wake.swap(waiters_);
  }
  for (const Waiter& w : wake) {
    // Taking the waiter's lock makes sure it is inside cv.wait (it holds the
    // lock from registering until then), so the notification is not lost.
    { std::lock_guard g(*w.mu); }
    w.cv->notify_all();
  }
}

bool FakeClock::AwaitWaiters(size_t n) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, std::chrono::seconds(10), [&] { return waiters_.size() >= n; });
}

}  // namespace zendry::zendry
