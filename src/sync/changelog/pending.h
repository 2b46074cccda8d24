// Confirmation of a job's last records, left to the next job. A flush of
// the destination at the end of a one-shot job costs about as much as
// copying thousands of small files does; a job may instead end with its
// last records unconfirmed in the log and a note beside it, fname.pending,
// naming the system's boot and the identity and size of the log as the job
// left it (closed).
//
// The next job of the pair, before it loads the log, takes the note up:
// when the system has not restarted since and the log is as the job left
// it, every byte that job wrote is still in memory or on the disk, so a
// flush of the destination puts it on the disk; then a marker appended to
// the log (and flushed) confirms the records. When the note does not hold
// (a restart may have lost what the records claim; the log was changed),
// nothing is confirmed and the records load unconfirmed: the next pass
// checks their files again, as after any power cut. The note is removed
// either way.
//
// The note need not be durable itself: it is only honoured within the boot
// that wrote it. Callers hold the job's lock of the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::changelog {

// The identity of this boot of the system (the kernel's random boot id);
// "" when it cannot be read, and then no note is written or honoured.
std::string BootId();

// Writes the note for the closed log `fname`. A failure is returned; the
// records then simply stay unconfirmed.
Error NotePending(env::Env& env, const std::string& fname, std::string_view bootId);

// True when `fname` has a note that holds now (same boot, log unchanged).
bool PendingHolds(env::Env& env, const std::string& fname, std::string_view bootId);

struct ConfirmResult {
  bool confirmed = false;  // a marker now confirms the job's records
  Error err;               // the flush's or the append's; the note is gone
};

// Takes up the note of `fname`, if any: when it holds, `flush` (the
// destination's Flush) runs, then a marker is appended to the log and
// flushed. The note is removed whatever happens; an error leaves the
// records unconfirmed (never confirmed over a failed flush).
ConfirmResult ConfirmPending(env::Env& env, const std::string& fname, std::string_view bootId,
                             const std::function<Error()>& flush);

}  // namespace zendry::changelog
