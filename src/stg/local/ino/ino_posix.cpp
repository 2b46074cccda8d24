#include <sys/stat.h>

#include <string>

#include "base/env/env.h"
#include "stg/local/ino/ino.h"

namespace zendry::ino {

IdResult Stat(const std::string& path) {
  env::FileInfo info;
  if (Error err = env::Env::Default()->Stat(path, &info)) {
    return {{}, Error::Sys(err.Code(), "stat " + path)};
  }
  return {Id{info.ino, info.dev}, {}};
}

IdResult Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, Error::Errno("fstat")};
  return {Id{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)}, {}};
}

}  // namespace zendry::ino
