/*
 * Implements the jittered exponential wait and the replaceable sleeper that every wait goes
 * through. BackoffDelay is pure arithmetic on a given random value, and Backoff draws that value
 * from a per-thread generator. Sleep and SetSleeper share one function guarded by a mutex.
 */
#include "api/retry/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace zendry::retry {
namespace {

std::mutex sleeperMu;
Sleeper& sleeper() {
  static Sleeper s;
  return s;
}

uint64_t random64() {
  // thread_local gives each thread its own generator, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::chrono::milliseconds BackoffDelay(int retry, uint64_t rnd) {
  // The clamp makes retry 0 or below act as retry 1 and bounds the shift; 500 << 30 still fits in
  // int64.
  const int shift = std::clamp(retry - 1, 0, 30);
  const int64_t d = std::min<int64_t>(kBackoffCap.count(), kBackoffBase.count() << shift);
  const int64_t half = d / 2;
  // The modulus d - half + 1 makes both ends reachable. For retry 3, d = 2000 and half = 1000, and
  // rnd % 1001 gives 1000..2000.
  return std::chrono::milliseconds(half + static_cast<int64_t>(rnd % static_cast<uint64_t>(d - half + 1)));
}

void Backoff(int retry) { Sleep(BackoffDelay(retry, random64())); }

void Sleep(std::chrono::milliseconds d) {
  // The sleeper is copied under the lock and called after it is released, so a long wait does not
  // hold up SetSleeper or other threads' waits.
  Sleeper s;
  {
    std::lock_guard lock(sleeperMu);
    s = sleeper();
  }
  if (s) {
    s(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Sleeper SetSleeper(Sleeper s) {
  std::lock_guard lock(sleeperMu);
  return std::exchange(sleeper(), std::move(s));
}

}  // namespace zendry::retry
