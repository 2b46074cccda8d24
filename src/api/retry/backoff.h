// Waiting between the tries of a request that failed: exponential backoff
// with jitter, so that many uploads hitting one struggling server do not all
// come back at once, and a server that is down is not hammered.
//
// The wait before retry k (1 for the first retry) is drawn evenly from
// [d/2, d] with d = min(kBackoffCap, kBackoffBase * 2^(k-1)). Tries are still
// counted by the caller (see retry.h for the policy): this only spaces them.
//
// Thread safety: all functions may be called from any thread. SetSleeper is
// meant for tests, before the waits it should catch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zendry::retry {

inline constexpr std::chrono::milliseconds kBackoffBase{500};
inline constexpr std::chrono::milliseconds kBackoffCap{30000};

// The wait before retry `retry` (>= 1) for a random value `rnd`. Pure.
std::chrono::milliseconds BackoffDelay(int retry, uint64_t rnd);

// Waits BackoffDelay(retry, <random>) through the current sleeper.
void Backoff(int retry);

// Waits `d` through the current sleeper.
void Sleep(std::chrono::milliseconds d);

// Replaces the sleeper (default: std::this_thread::sleep_for); an empty
// function restores the default. Returns the previous one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper SetSleeper(Sleeper s);

}  // namespace zendry::retry
