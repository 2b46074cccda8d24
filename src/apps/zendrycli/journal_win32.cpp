#include "apps/zendrycli/journal.h"

namespace zendry::zendrycli {

// Windows has no systemd journal; the log goes to the log file alone.
bool StderrIsJournal() { return false; }

}  // namespace zendry::zendrycli
