// Why a sync failed, in the few words a tool tip or a balloon has room for:
// "cannot reach the server", "disk full", "permission denied: <name>". The
// log keeps the whole chain; the tray tells the kind of trouble so that the
// user knows where to look without opening it.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::tray {

// The few words for `err`, or "" when its kind is none of those known here
// (callers then show the error's own line). `name` is the file the error is
// about (a failed item's key); when empty, a name the error itself carries
// (the path of a system error's context, or the argument of the step that
// failed) is used. Secrets are the caller's concern: the words hold no
// more than the name.
std::string Cause(const Error& err, std::string_view name = {});

// The same for an error known only as logged text (a chain's summary line):
// the system's message for a known code in it ("Connection refused", "No
// space left on device", "Permission denied" after "<verb> <name>: ").
// "" when it holds none of them.
std::string CauseOfText(std::string_view text);

}  // namespace zendry::tray
