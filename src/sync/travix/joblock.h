// The lock one job holds on its change log for its whole length: the file
// layer's exclusive lock (env::Env::LockFile). It excludes other jobs in this
// process and in other processes alike, even when the lock file is deleted
// or replaced meanwhile; the operating system drops it when the holder ends,
// so a crashed job never leaves a stale lock behind.
#pragma once

#include <memory>
#include <string>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::travix {

class JobLock {
 public:
  virtual ~JobLock() = default;  // releases the lock
};

struct LockResult {
  std::unique_ptr<JobLock> lock;  // set exactly when err is none
  Error err;
  bool busy = false;  // another holder has the lock (err then names the path)
};

// Takes the lock on `path`, creating the file (mode 0600) when missing; a
// symbolic link at `path` is refused (ELOOP). Returns at once: busy when
// someone else holds it. Errors keep the system code and name the path.
LockResult TryLock(const std::string& path, env::Env* env = env::Env::Default());

}  // namespace zendry::travix
