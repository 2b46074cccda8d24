// The time source of the task syncer: the real steady clock in the service,
// a clock that moves only when told to in tests, so that quiet periods,
// maximum waits and retry pauses are tested without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace zendry::zendry {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The steady clock. Never null, never destroyed. Safe for concurrent use.
  static Clock* Real();

  virtual time_point Now() = 0;

  // Waits on `cv` (with `lk` held on entry and on return) until it is
  // notified or Now() reaches `deadline`. May return early; callers look at
  // their state and the time again. time_point::max() waits for a
  // notification only.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         time_point deadline) = 0;
};

// A clock for tests: Now() stands still until Advance moves it, which wakes
// every waiter whose deadline may have come. Safe for concurrent use.
class FakeClock final : public Clock {
 public:
  time_point Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 time_point deadline) override;

  // Moves the time forward by `d` and wakes the waiters.
  void Advance(duration d);
  // Blocks (on real time, at most 10 s) until at least `n` threads wait on
  // this clock; false on time-out. Lets a test know that the threads it
  // drives have settled before it moves the time or checks their state.
  bool AwaitWaiters(size_t n);

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  std::mutex mu_;
  std::condition_variable changed_;  // waiters came or went
  time_point now_{std::chrono::hours(1)};  // guarded by mu_
  std::vector<Waiter> waiters_;            // guarded by mu_
};

}  // namespace zendry::zendry
