/*
 * On POSIX the home folder is sought in HOME, then in HOMEDRIVE joined with HOMEPATH; values come
 * from the C library's environment, and an unset variable gives an empty string.
 */
#include <cstdlib>

#include "service/cc/home.h"

namespace zendry::cc {

const std::vector<std::vector<const char*>>& HomeEnvNames() {
  static const std::vector<std::vector<const char*>> names = {
      {"HOME"},
      {"HOMEDRIVE", "HOMEPATH"},
  };
  return names;
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace zendry::cc
