// Stopping the running "zendrycli sync" safely: the process to signal is the
// one the kernel names as the holder of the service's single-instance lock,
// never a number read from a file alone. It must belong to this user and run
// the zendrycli program; it is pinned (a pidfd) before it is checked, so a
// process id reused meanwhile is never signalled.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::zendrycli {

// "no zendrycli sync is running": nobody holds the service lock.
extern const Error ErrNotRunning;

// Sends SIGTERM to the holder of the lock `lockPath` and waits (at most
// 10 s) until it has ended; `*stopped` is its process id. Errors:
//  - ErrNotRunning when nobody holds the lock (or the holder ended first);
//  - EPERM with a text saying why, when the holder belongs to another user,
//    is not a zendrycli program (the tray program takes the same lock) or
//    has a process id below 2; nothing is signalled then;
//  - the system's error when the process cannot be pinned or signalled;
//  - ETIMEDOUT when it was signalled but has not ended in time.
[[nodiscard]] Error StopSync(env::Env& env, const std::string& lockPath, pid_t* stopped);

}  // namespace zendry::zendrycli
