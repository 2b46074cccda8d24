// Stopping the running "zendrycli sync" safely, both sides of it.
//
// "zendrycli stop" reaches only the process that holds the service's
// single-instance lock, never a number read from a file alone. On Linux the
// kernel names the lock's holder; it must belong to this user and run the
// zendrycli program, and it is pinned (a pidfd) before it is checked, so a
// process id reused meanwhile is never signalled; it is sent SIGTERM. On
// Windows the holder, once it has the lock, makes a named event and a named
// mutex whose names are derived from the lock's: "stop" sets the event and
// waits on the mutex, which the service gives up when it has stopped (or
// the system gives up when it ends).
//
// "zendrycli sync" waits in StopRequests::Wait: for SIGTERM or SIGINT on
// Linux; for that event or the console's Ctrl-C, Ctrl-Break or close on
// Windows. Either way the service then stops in the same orderly way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::zendrycli {

// "no zendrycli sync is running": nobody holds the service lock.
extern const Error ErrNotRunning;

// How long "zendrycli stop" waits on Linux for the sync to end: its grace
// for the uploads under way (kStopGrace in cli.h) and time to spare.
inline constexpr std::chrono::milliseconds kStopWait{15000};

// Asks the holder of the lock `lockPath` to stop and waits (at most
// kStopWait on Linux, 10 s on Windows) until it has stopped; `*stopped` is its process id where the platform
// names it (Linux), else 0. Errors:
//  - ErrNotRunning when no zendrycli sync holds the lock (or it ended first);
//  - EPERM with a text saying why, when the holder belongs to another user,
//    is not a zendrycli program (the tray program takes the same lock) or
//    has a process id below 2 (Linux); nothing is signalled then;
//  - the system's error when the process cannot be pinned or signalled;
//  - ETIMEDOUT when it was asked but has not stopped in time.
[[nodiscard]] Error StopSync(env::Env& env, const std::string& lockPath, pid_t* stopped);

// The service's side: the stop requests "zendrycli sync" waits for. Made
// before the service starts any thread, used by that one thread.
class StopRequests {
 public:
  // Stops listening: later stop requests take the platform's default
  // action (they end the process at once).
  virtual ~StopRequests() = default;
  // Blocks until a stop is asked for and says what asked ("signal 15",
  // "Ctrl-C", "zendrycli stop"). From then on a second request ends the
  // process at once.
  virtual std::string Wait() = 0;
  // The service has stopped: whoever waits for that (a "zendrycli stop",
  // the console closing) may go on.
  virtual void Stopped() = 0;
};

// Starts listening for stop requests to the holder of the lock `lockPath`
// (which this process holds). A failure leaves the process as it was.
[[nodiscard]] Error ListenForStop(const std::string& lockPath, std::unique_ptr<StopRequests>* out);

}  // namespace zendry::zendrycli
