/*
 * Decides whether standard error is the journal by comparing JOURNAL_STREAM with the device and
 * inode that fstat reports for descriptor 2.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "apps/zendrycli/journal.h"

namespace zendry::zendrycli {

bool StderrIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return JournalStreamNames(value, st.st_dev, st.st_ino);
}

}  // namespace zendry::zendrycli
