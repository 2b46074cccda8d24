#include "service/cc/cc.h"

#include <sys/stat.h>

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

// mkdir -p with `mode` for every folder it creates. An existing folder (or a
// name that exists as something else, which the final stat reports) is not
// an error on the way.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys(ENOTDIR, "mkdir " + path);
  }
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Errno("mkdir " + part);
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Sys(code, "mkdir " + path);
  }
  return {};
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

ConfigDirResult GetConfigDir(std::string_view app) {
  std::string home = HomeDir();
  if (home.empty()) return {"", ErrHomeNotFound};
  std::string dir = home + "/." + std::string(app);
  return {dir, mkdirAll(dir, 0700)};
}

}  // namespace zendry::cc
