// A restartable one-shot timer for a task's quiet period: every change in
// the watched folder restarts it, and the task's timer thread waits for it
// to run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zendry::zendry {

// Safe for concurrent use: Reset and Stop from any thread, Wait from one.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // Arms the timer to run out `d` from now, replacing any earlier deadline
  // (also one that has already run out but not been waited for). A zero or
  // negative `d` makes it run out at once.
  void Reset(Clock::duration d);

  // Blocks until the armed timer runs out, disarms it and returns true. An
  // unarmed timer waits until it is armed. Returns false once Stop was
  // called.
  bool Wait();

  // Makes every present and later Wait return false.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;          // guarded by mu_
  bool stopped_ = false;        // guarded by mu_
  Clock::time_point deadline_;  // guarded by mu_; meaningful while armed_
};

}  // namespace zendry::zendry
