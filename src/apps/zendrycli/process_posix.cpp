/*
 * Ignores SIGXFSZ, so a write past the file size limit fails instead of ending the process.
 */
#include <csignal>

#include "apps/zendrycli/process.h"

namespace zendry::zendrycli {

void PrepareProcess() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace zendry::zendrycli
