/*
 * Finds the home folder by joining the values of each group of names from HomeEnvNames in turn,
 * then creates the application's dot-folder under it with mode 0700.
 */
#include "service/cc/cc.h"

#include <cerrno>

#include "service/cc/home.h"

namespace zendry::cc {

const Error ErrHomeNotFound = Error::New("$HOME not found");

std::string HomeDir() {
  for (const auto& group : HomeEnvNames()) {
    std::string value;
    for (const char* name : group) value += EnvValue(name);
    if (!value.empty()) return value;
  }
  return {};
}

ConfigDirResult GetConfigDir(std::string_view app, env::Env* env) {
  std::string home = HomeDir();
  if (home.empty()) return {"", ErrHomeNotFound};
  std::string dir = home + "/." + std::string(app);
  if (Error err = env->MkdirAll(dir, 0700)) {
    // Only errors carrying a system code are rewrapped so the text names the folder; any other
    // error is returned unchanged.
    return {dir, err.Code() ? Error::Sys(err.Code(), "mkdir " + dir) : err};
  }
  return {dir, {}};
}

}  // namespace zendry::cc
