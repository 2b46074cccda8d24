// The part of the single-instance lock that the platform holds by a
// system-wide name, beside the lock file: on Windows the named mutex that
// every program of the service creates under the same name (the tray program
// and "zendrycli sync" alike), on Linux nothing (the file lock is the whole
// lock there). Kept apart from mutex.h so that the Windows file, which needs
// <windows.h>, never sees the name CreateMutex that the header redefines.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::osl::sync {

// A held system name. Destroying it lets the name go.
class SystemMutex {
 public:
  virtual ~SystemMutex() = default;
};

// Takes the system-wide name `name`. Returns the bare Error::Sys(EWOULDBLOCK)
// when another holder (in any process of this session, this one included)
// has it, or the system's error. `*out` stays null where the platform has
// no such name. Safe to call from several threads.
[[nodiscard]] Error HoldSystemMutex(std::string_view name, std::unique_ptr<SystemMutex>* out);

}  // namespace zendry::osl::sync
