/*
 * Platform-independent parts of the watcher: the action names, an event's text, the default error
 * handler, and the filling-in of Start's options.
 */
#include "service/fsw/fsw.h"

#include <fmt/format.h>

#include "base/log/log.h"

namespace zendry::fsw {

const std::array<std::string_view, 6> eventActionNames = {
    "",
    "FILE_ACTION_ADDED",
    "FILE_ACTION_REMOVED",
    "FILE_ACTION_MODIFIED",
    "FILE_ACTION_RENAMED_OLD_NAME",
    "FILE_ACTION_RENAMED_NEW_NAME",
};

std::string Event::String() const {
  if (Action >= ActionAdded && Action <= ActionRenamedNew) {
    return fmt::format("{}: {}", eventActionNames[Action], Name);
  }
  return fmt::format("{}: {}", Action, Name);
}

void logError(Error err) { log::Error("Watcher failed:", err); }

Config validateCfg(const std::optional<Config>& cfg) {
  if (!cfg) return Config{logError, 1024, 0};
  Config out = *cfg;
  if (!out.OnError) out.OnError = logError;
  // A limit of 7 or -5 becomes 1024, giving a 278528-byte buffer; 8 stays, giving 2176 bytes.
  if (out.EventsLimit < 8) out.EventsLimit = 1024;
  return out;
}

}  // namespace zendry::fsw
