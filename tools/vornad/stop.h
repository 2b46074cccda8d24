// How the server learns it is asked to end: SIGINT or SIGTERM on POSIX, a
// console Ctrl+C, Ctrl+Break or close on Windows.
#pragma once

#include <functional>

namespace zendry::vornad {

// Call first, before any thread starts: on POSIX the stop signals are
// blocked here so that every thread started later inherits the mask and
// only OnStop's thread takes them (and a peer that hangs up mid-reply
// gives an error, not SIGPIPE).
void PrepareStop();

// Calls `stop` once, from another thread, when the process is asked to end.
// The objects `stop` uses must outlive the process's serving.
void OnStop(std::function<void()> stop);

}  // namespace zendry::vornad
