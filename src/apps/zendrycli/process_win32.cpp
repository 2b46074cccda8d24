/*
 * Turns off the system's critical-error and file-open error dialogs, so calls get the errors
 * instead.
 */
#include <windows.h>

#include "apps/zendrycli/process.h"

namespace zendry::zendrycli {

void PrepareProcess() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

}  // namespace zendry::zendrycli
