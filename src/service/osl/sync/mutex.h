// A named lock held by at most one process of the user at a time: the
// service's programs (zendrycli sync, the tray program) take the same name so
// that only one of them synchronises.
//
// The name is a file in a given folder, locked through the file layer
// (env::Env::LockFile): deleting or replacing the file while the lock is held
// lets nobody else take it, and Env::LockHolder names the holding process.
// On Windows the name is also taken as a named mutex of the user's session
// (system_mutex.h), so every program of the service that creates the mutex
// of that name is excluded, whatever folder it was given.
// The lock is held for as long as the Mutex object lives (and in any case
// ends with the process); it is never waited on, only taken. The lock file
// itself stays behind and is reused.
#pragma once

#include <memory>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::osl::sync {

// A held instance lock. Destroying it releases the lock.
class Mutex {
 public:
  virtual ~Mutex() = default;
};

struct MutexResult {
  std::unique_ptr<Mutex> mutex;  // set exactly when err is none
  Error err;
};

// Takes the lock named `name` in the folder `dir` (which must exist).
// Returns:
//  - the held lock on success;
//  - the bare Error::Sys(EWOULDBLOCK) ("resource temporarily unavailable")
//    when another process (or another Mutex of this process) holds it;
//  - any other system error, naming the lock file (or the mutex), when the
//    lock file cannot be opened or locked (or the mutex not created).
// The lock is not passed on to programs that this process starts. Safe to
// call from several threads.
[[nodiscard]] MutexResult CreateMutex(std::string_view dir, std::string_view name,
                                      env::Env* env = env::Env::Default());

}  // namespace zendry::osl::sync
