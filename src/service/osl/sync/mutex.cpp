#include <string>
#include <utility>

#include "service/osl/sync/mutex.h"

namespace zendry::osl::sync {
namespace {

// The file layer's lock, held for as long as this object lives.
class EnvMutex final : public Mutex {
 public:
  explicit EnvMutex(std::unique_ptr<env::FileLock> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<env::FileLock> lock_;
};

}  // namespace

MutexResult CreateMutex(std::string_view dir, std::string_view name, env::Env* env) {
  const std::string path = std::string(dir) + "/" + std::string(name);
  std::unique_ptr<env::FileLock> lock;
  if (Error err = env->LockFile(path, &lock)) {
    if (err == Error::Sys(EWOULDBLOCK)) return {nullptr, Error::Sys(EWOULDBLOCK)};
    return {nullptr, err.Code() ? Error::Sys(err.Code(), "lock " + path) : err};
  }
  return {std::make_unique<EnvMutex>(std::move(lock)), {}};
}

}  // namespace zendry::osl::sync
