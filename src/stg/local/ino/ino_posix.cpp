/*
 * Reads an open descriptor's index and device numbers with fstat.
 */
#include <sys/stat.h>

#include <string>

#include "stg/local/ino/ino.h"

namespace zendry::ino {

IdResult Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, Error::Errno("fstat")};
  return {Id{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)}, {}};
}

}  // namespace zendry::ino
