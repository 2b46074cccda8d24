// An exclusive, non-blocking, advisory lock on a file, held by one job for
// its whole length. It excludes other jobs in this process and in other
// processes alike; the operating system drops it when the holder ends, so
// a crashed job never leaves a stale lock behind.
#pragma once

#include <memory>
#include <string>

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

// Takes the lock on `path`, creating the file (mode 0600) when missing.
// Returns at once: busy when someone else holds it.
LockResult TryLock(const std::string& path);

}  // namespace zendry::travix
