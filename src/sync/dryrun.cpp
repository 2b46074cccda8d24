/*
 * Renders a Preview as dry-run lines: each planned step's message from StepMessage with a size
 * suffix, then each held-back step, then the hold reason if there is one, and a summary of counts.
 */
#include "sync/dryrun.h"

#include <fmt/format.h>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace zendry::sync {
namespace {

// Size of what the step leaves on the destination; for a delete, of what
// it removes.
std::string sizes(const Step& s) {
  switch (s.kind) {
    case Step::Kind::Delete:
      return fmt::format(" ({} bytes)", s.fsizeOld);
    case Step::Kind::Put:
      if (s.why == Step::Why::Edit) {
        return fmt::format(" ({} bytes, was {})", s.to->Fsize, s.fsizeOld);
      }
      // A Put that is not an edit shows only its new size, like a Move.
      [[fallthrough]];
    case Step::Kind::Move:
      return fmt::format(" ({} bytes)", s.to->Fsize);
  }
  return {};
}

}  // namespace

std::vector<std::string> DryRunLines(const Preview& p, std::string_view srcBase,
                                     std::string_view destBase) {
  std::vector<std::string> lines;
  // Only p.steps are counted here; held-back steps appear in the summary only as their total.
  int puts = 0, moves = 0, deletes = 0;
  int64_t putBytes = 0;
  for (const Step& s : p.steps) {
    lines.push_back(StepMessage(s, srcBase, destBase) + sizes(s));
    switch (s.kind) {
      case Step::Kind::Put:
        ++puts;
        // This is the sum of the new sizes: puts of 3 and 5 bytes give "2 put (8 bytes)".
        putBytes += s.to->Fsize;
        break;
      case Step::Kind::Move:
        ++moves;
        break;
      case Step::Kind::Delete:
        ++deletes;
        break;
    }
  }
  for (const Step& s : p.heldBack) {
    lines.push_back("Held back: " + StepMessage(s, srcBase, destBase) + sizes(s));
  }
  if (p.held) {
    std::string why = p.held.Text();
    // When the hold error carries a command, its first element is shown instead of the full error
    // text.
    if (auto* info = p.held.As<errors::ErrorInfo>(); info && !info->Cmd.empty()) {
      why = info->Cmd[0].String();
    }
    lines.push_back("Held back: " + log::Quote(why, log::QuoteMarks::kNone));
  }
  lines.push_back(fmt::format(
      "dry run: {} put ({} bytes), {} moved, {} deleted, {} held back; nothing changed", puts,
      putBytes, moves, deletes, p.heldBack.size()));
  return lines;
}

}  // namespace zendry::sync
