/*
 * Implements TryLock on the file layer's lock: failures keep the system code and name the path,
 * and are marked busy on EWOULDBLOCK.
 */
#include "sync/travix/joblock.h"

#include <cerrno>

namespace zendry::travix {
namespace {

// Holding the env::FileLock is all it does; destroying it releases the lock.
class EnvJobLock final : public JobLock {
 public:
  explicit EnvJobLock(std::unique_ptr<env::FileLock> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<env::FileLock> lock_;
};

}  // namespace

LockResult TryLock(const std::string& path, env::Env* env) {
  std::unique_ptr<env::FileLock> lock;
  if (Error err = env->LockFile(path, &lock)) {
    return {nullptr, Error::Sys(err.Code(), "lock " + path), err == Error::Sys(EWOULDBLOCK)};
  }
  return {std::make_unique<EnvJobLock>(std::move(lock)), {}};
}

}  // namespace zendry::travix
