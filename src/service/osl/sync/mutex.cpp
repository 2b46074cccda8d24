/*
 * Takes the instance lock in two layers, first the platform's system-wide name via HoldSystemMutex
 * and then a lock on the file dir/name via Env::LockFile, and keeps both in one EnvMutex whose
 * destruction lets both go.
 */
#include <cerrno>
#include <string>
#include <utility>

#include "service/osl/sync/mutex.h"
#include "service/osl/sync/system_mutex.h"

namespace zendry::osl::sync {
namespace {

// The platform's named mutex (if any) and the file layer's lock, held for as
// long as this object lives.
class EnvMutex final : public Mutex {
 public:
  EnvMutex(std::unique_ptr<SystemMutex> named, std::unique_ptr<env::FileLock> lock)
      : named_(std::move(named)), lock_(std::move(lock)) {}

 private:
  std::unique_ptr<SystemMutex> named_;
  std::unique_ptr<env::FileLock> lock_;
};

}  // namespace

MutexResult CreateMutex(std::string_view dir, std::string_view name, env::Env* env) {
  std::unique_ptr<SystemMutex> named;
  if (Error err = HoldSystemMutex(name, &named)) {
    // Busy errors and errors without a system code pass through unchanged, so callers can compare
    // with the bare would-block error.
    if (err == Error::Sys(EWOULDBLOCK) || !err.Code()) return {nullptr, err};
    return {nullptr, Error::Sys(err.Code(), "create mutex " + std::string(name))};
  }
  const std::string path = std::string(dir) + "/" + std::string(name);
  std::unique_ptr<env::FileLock> lock;
  // If this fails, `named` is destroyed on return, so the name is not left held.
  if (Error err = env->LockFile(path, &lock)) {
    if (err == Error::Sys(EWOULDBLOCK)) return {nullptr, Error::Sys(EWOULDBLOCK)};
    return {nullptr, err.Code() ? Error::Sys(err.Code(), "lock " + path) : err};
  }
  return {std::make_unique<EnvMutex>(std::move(named), std::move(lock)), {}};
}

}  // namespace zendry::osl::sync
