// Which log lines the log window shows. The log file keeps what the
// configuration's debug_level lets through (every DEBUG line by default);
// the window is for reading while things happen, so it shows INFO and above
// unless the tray program's own configuration asks for more (its
// "debug_level", appconfig.h).
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::tray {

// The level of a logged line, from the tag of its header ("[DEBUG]" is
// log::LevelDebug, "[INFO]" log::LevelInfo, ...): the first tag of the first
// line, which comes before the message. -1 when the line has none.
int LineLevel(std::string_view line);

// A writer that passes on to `next` the lines at `minLevel` or above and
// lines without a level tag, and drops the others, reporting success so
// that the writers after it still see them.
class LevelFilter final : public io::Writer {
 public:
  LevelFilter(int minLevel, std::shared_ptr<io::Writer> next) : min_(minLevel), next_(std::move(next)) {}
  Error Write(std::string_view data) override;

 private:
  const int min_;
  const std::shared_ptr<io::Writer> next_;
};

}  // namespace zendry::tray
