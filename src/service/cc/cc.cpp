#include "service/cc/cc.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace zendry::cc {

const Error ErrHomeNotFound = Error::New("$HOME not found");

namespace {

// Groups of environment variables that name the home folder, in the order
// they are tried; a group's value is its variables' values joined.
const std::vector<std::vector<const char*>>& homeEnvNames() {
  static const std::vector<std::vector<const char*>> names = {
      {"HOME"},
      {"HOMEDRIVE", "HOMEPATH"},
  };
  return names;
}

}  // namespace

std::string HomeDir() {
  for (const auto& group : homeEnvNames()) {
    std::string value;
    for (const char* name : group) {
      if (const char* v = std::getenv(name)) value += v;
    }
    if (!value.empty()) return value;
  }
  return {};
}

ConfigDirResult GetConfigDir(std::string_view app, env::Env* env) {
  std::string home = HomeDir();
  if (home.empty()) return {"", ErrHomeNotFound};
  std::string dir = home + "/." + std::string(app);
  if (Error err = env->MkdirAll(dir, 0700)) {
    return {dir, err.Code() ? Error::Sys(err.Code(), "mkdir " + dir) : err};
  }
  return {dir, {}};
}

}  // namespace zendry::cc
