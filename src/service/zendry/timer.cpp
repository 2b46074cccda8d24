#include "service/zendry/timer.h"

namespace zendry::zendry {

void Timer::Reset(Clock::duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = true;
    deadline_ = Clock::now() + d;
  }
  cv_.notify_all();
}

bool Timer::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    if (stopped_) return false;
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::now() >= deadline_) {
      armed_ = false;
      return true;
    }
    // A Reset while waiting moves the deadline; the loop looks again.
    cv_.wait_until(lk, deadline_);
  }
}

void Timer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace zendry::zendry
