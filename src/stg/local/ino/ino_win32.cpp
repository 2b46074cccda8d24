#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/env/winapi.h"
#include "stg/local/ino/ino.h"

namespace zendry::ino {

// The by-handle information of the open file: the file index and the
// volume serial number, as the file layer gives them.
IdResult Fstat(int fd) {
  const intptr_t h = ::_get_osfhandle(fd);
  if (h == -1) return {{}, Error::Sys(EBADF, "fstat")};
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(h), &bh)) {
    return {{}, Error::Sys(env::win32::ErrnoOf(::GetLastError()), "fstat")};
  }
  const uint64_t index = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return {Id{index, bh.dwVolumeSerialNumber}, {}};
}

}  // namespace zendry::ino
