// POSIX paths: one root, "/"; relative paths hang from the working folder.
#include <unistd.h>

#include <cerrno>

#include "base/env/path.h"

namespace zendry::env {

size_t RootLength(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

PathResult MakeAbsolute(std::string_view path) {
  if (RootLength(path) > 0) return {std::string(path), {}};
  std::string wd(4096, '\0');
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) return {"", Error::Errno("getcwd")};
    wd.resize(wd.size() * 2);
  }
  wd.resize(wd.find('\0'));
  return {wd + "/" + std::string(path), {}};
}

}  // namespace zendry::env
