// Sending the service's log to the systemd journal as well as to its log
// file. systemd connects a service's standard error to the journal and says
// so in the environment variable JOURNAL_STREAM ("<device>:<inode>" of that
// stream, both decimal). A child process may inherit the variable with its
// standard error sent elsewhere, so the variable counts only when it names
// the standard error the process actually has.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string_view>

#include "base/io/io.h"

namespace zendry::zendrycli {

// True when `value` (JOURNAL_STREAM) is "<dev>:<ino>" in plain decimal digits
// and names the stream with device `dev` and inode `ino`. Anything else
// (empty, signs, blanks, other numbers, overflowing digits) is false.
bool JournalStreamNames(std::string_view value, dev_t dev, ino_t ino);

// True when the environment's JOURNAL_STREAM names this process's standard
// error (file descriptor 2). False when it is unset or names another stream,
// and when standard error is closed.
bool StderrIsJournal();

// A writer that writes everything to `primary` and then to `copy`, and
// returns `primary`'s result: a failing copy (a journal that went away) never
// stops or fails the primary log. Safe for concurrent use when both writers
// are.
std::shared_ptr<io::Writer> Tee(std::shared_ptr<io::Writer> primary, std::shared_ptr<io::Writer> copy);

}  // namespace zendry::zendrycli
