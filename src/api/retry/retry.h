// The one retry policy of the cloud client: which failed requests are sent
// again, how many times, and how long we wait in between. Every remote
// operation goes through it: stat, delete, move, copy and batch on the
// resource-management host, form uploads, and the chunks and blocks of
// resumable uploads.
//
// Sent again (transient: the same request may well succeed a moment later):
//  - a connection refused, reset or closed before the reply was whole, a
//    name that did not resolve, a time-out (the transport's ECONNREFUSED,
//    ECONNRESET, EHOSTUNREACH, ETIMEDOUT; see http::Transport);
//  - a reply of 500..599 (the service or a proxy in front of it failed);
//  - a reply of 429 (too many requests).
// Never sent again (final: the same request gets the same answer):
//  - any other 4xx, among them 401 and 403 (a wrong key or token);
//  - the service's own codes, 600 and up (612 no such object, 614 object
//    exists, 701 the block's context is no longer valid, ...), and 2xx or
//    3xx replies other than 200;
//  - every other error: TLS and certificate failures, malformed URLs, a
//    request body that could not be read (the file), a stopped request
//    (ECANCELED), and errors of our own.
//
// How many: kTries tries in all, the first included. How far apart: before
// retry k (1 for the first retry) a wait drawn evenly from [d/2, d], with
// d = min(kBackoffCap, kBackoffBase * 2^(k-1)): 0.25-0.5 s, then 0.5-1 s.
// A reply that names its wait in "Retry-After" (seconds) is waited for that
// long instead; one that asks for more than kMaxRetryAfter is final (the next
// run takes the operation up again).
//
// A retry of a request whose effect may already have happened (a reset after
// the request went out) is safe for the operations we send: a delete or move
// repeated after it took effect answers 612, which the storage reads as "no
// such entry" (done, or upload instead); an upload replaces the same object.
//
// Thread safety: everything may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "api/retry/backoff.h"
#include "base/errors/error.h"

namespace zendry::retry {

inline constexpr int kTries = 3;
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// What the policy says about one failure.
struct Verdict {
  bool retry = false;
  // The wait the service asked for ("Retry-After"); negative: none asked,
  // the back-off decides.
  std::chrono::milliseconds after{-1};
};

// The verdict on `err` (none: not retried). Pure.
Verdict Classify(const ::zendry::Error& err);

// The wait before retry `retry` (>= 1) of a failure judged `v`, for a random
// value `rnd`. Pure.
std::chrono::milliseconds Delay(int retry, const Verdict& v, uint64_t rnd);

// Runs `op` until it succeeds, fails finally, or has been tried kTries
// times, waiting Delay(...) through the sleeper (SetSleeper) between tries
// and logging each retry at Info level with `what` and the cause. Returns
// op's last result. `op` builds its request afresh each time; when what it
// sends cannot always be given again (a stream), `repeatable` says before
// each retry whether it can, and false ends the tries.
::zendry::Error Do(std::string_view what, const std::function<::zendry::Error()>& op,
                   const std::function<bool()>& repeatable = {});

// Waits before retry `retry` of a failure judged `v` (Delay through the
// sleeper): for callers that count their own tries (resumable blocks).
void Wait(int retry, const Verdict& v);

}  // namespace zendry::retry
