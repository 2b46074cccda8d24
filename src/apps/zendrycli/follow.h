// Following a log file as it grows, in the program's own code and through
// the file layer, so that "zendrycli log" works alike on every platform and
// needs no external program.
//
// The follower shows the file's last lines, then everything appended to it.
// It copes with the file being emptied (the service empties its log at each
// start), replaced by a new file under the same name, or rotated away and
// made again: the new file is shown from its start. What was written to the
// old file after the follower last looked at it (a poll interval) is not
// shown: the follower never keeps the file open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::zendrycli {

struct FollowOptions {
  // Lines of the present file shown first (a last line without a line feed
  // counts as one).
  size_t lastLines = 10;
  // How often the file is looked at.
  std::chrono::milliseconds poll{200};
};

// Waits up to the given time; true when the follower must end.
using StopWait = std::function<bool(std::chrono::milliseconds)>;

// Writes the last lines of `path` and then whatever is appended to it to
// `out`, until `stopWait` says to end (then none is returned). Errors: the
// file layer's error for `path` when it cannot be opened at the start
// (ENOENT when there is no log yet), or out's error when writing fails.
// Later failures to look at the file (it is gone for a while) are waited
// out. The bytes are passed on as they are, partial lines included.
[[nodiscard]] Error Follow(env::Env& env, const std::string& path, io::Writer& out,
                           const FollowOptions& opt, const StopWait& stopWait);

}  // namespace zendry::zendrycli
