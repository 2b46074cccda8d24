// The console's control handler runs on a thread of its own, which the
// system starts for each event: it asks the server to stop and returns
// TRUE so that the process is not ended before the server has let go.
#include <windows.h>

#include <mutex>

#include "vornad/stop.h"

namespace zendry::vornad {
namespace {

std::function<void()>& stopper() {
  static std::function<void()> f;
  return f;
}
std::once_flag stopOnce;

BOOL WINAPI onControl(DWORD) {
  std::call_once(stopOnce, [] { stopper()(); });
  return TRUE;
}

}  // namespace

void PrepareStop() {}

void OnStop(std::function<void()> stop) {
  stopper() = std::move(stop);
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace zendry::vornad
