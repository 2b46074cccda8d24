/*
 * Applies the retry policy. Classify turns an error into a Verdict, Delay and Wait turn a Verdict
 * and a retry number into a wait, and Do loops an operation through them. A verdict carries either
 * the service's own wait (after >= 0) or -1, which leaves the choice to the back-off.
 */
#include "api/retry/retry.h"

#include <cerrno>

#include "api/rpc/rpc.h"
#include "base/log/log.h"

namespace zendry::retry {
namespace {

using std::chrono::milliseconds;

Verdict onReply(const rpc::ErrorInfo& e) {
  const bool transient = (e.Code >= 500 && e.Code <= 599) || e.Code == 429;
  if (!transient) return {};
  // A transient reply without Retry-After is left to the back-off.
  if (e.RetryAfter < 0) return {true, milliseconds(-1)};
  // A service that asks for a long pause is left alone until the next run.
  if (e.RetryAfter > kMaxRetryAfter.count()) return {};
  // Retry-After counts seconds: a 503 asking for 2 waits 2000 ms, and 0 means retry at once.
  return {true, std::chrono::seconds(e.RetryAfter)};
}

bool transientTransport(int code) {
  switch (code) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Verdict Classify(const ::zendry::Error& err) {
  if (!err) return {};
  if (const rpc::ErrorInfo* e = rpc::AsErrorInfo(err)) return onReply(*e);
  // An error without reply info is judged by its code alone. ECANCELED, EIO and errors without a
  // code are not in the list and stay final.
  return {transientTransport(err.Code()), milliseconds(-1)};
}

milliseconds Delay(int retry, const Verdict& v, uint64_t rnd) {
  // A zero wait is a real answer from the service, so only a negative one falls to the back-off.
  if (v.after.count() >= 0) return v.after;
  return BackoffDelay(retry, rnd);
}

void Wait(int retry, const Verdict& v) {
  if (v.after.count() >= 0) {
    Sleep(v.after);
  } else {
    Backoff(retry);
  }
}

::zendry::Error Do(std::string_view what, const std::function<::zendry::Error()>& op,
                   const std::function<bool()>& repeatable) {
  // n counts tries made. After a failure it is also the number of the retry about to happen, so
  // the first retry waits as retry 1.
  for (int n = 1;; ++n) {
    ::zendry::Error err = op();
    if (!err) return {};
    const Verdict v = Classify(err);
    // An empty repeatable function counts as always repeatable; it is asked only about a failure
    // that would otherwise be retried.
    if (!v.retry || n >= kTries || (repeatable && !repeatable())) return err;
    log::Info(std::string(what), "retrying after", err);
    Wait(n, v);
  }
}

}  // namespace zendry::retry
