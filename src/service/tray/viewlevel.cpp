/*
 * Maps a logged line to its level by header tag and drops lines below a minimum before they reach
 * the next writer.
 */
#include "service/tray/viewlevel.h"

#include <iterator>

#include "base/log/log.h"

namespace zendry::tray {

int LineLevel(std::string_view line) {
  static constexpr std::string_view kTags[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
  static_assert(log::LevelDebug == 0 && log::LevelFatal == 5, "tags in level order");
  line = line.substr(0, line.find('\n'));
  int level = -1;
  size_t first = std::string_view::npos;
  for (int i = 0; i < static_cast<int>(std::size(kTags)); ++i) {
    const size_t at = line.find(kTags[i]);
    // A missing tag gives npos, which is never less than first, so the earliest tag found decides.
    if (at < first) {
      first = at;
      level = i;
    }
  }
  return level;
}

Error LevelFilter::Write(std::string_view data) {
  const int level = LineLevel(data);
  if (level >= 0 && level < min_) return {};
  return next_->Write(data);
}

}  // namespace zendry::tray
