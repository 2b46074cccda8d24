// The text of a dry run: what a pass would do, one line per operation, in
// the order the pass would apply them, with the sizes involved, then the
// deletes the mass-delete guard would hold back and a summary line.
//
//   Move <dest>old => <dest>new (<size> bytes)
//   Put <src>key => <dest>key (<size> bytes)
//   Put <src>key => <dest>key (<size> bytes, was <old size>)   an edit
//   Delete <dest>key (<size> bytes)
//   Held back: Delete <dest>key (<size> bytes)
//   Held back: <the guard's reason>
//   dry run: <n> put (<bytes> bytes), <n> moved, <n> deleted, <n> held back; nothing changed
//
// Pure: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/sync.h"

namespace zendry::sync {

// The lines for `p` (without line feeds). srcBase and destBase are the
// storages' DisplayBase. Keys are shown with control bytes escaped.
std::vector<std::string> DryRunLines(const Preview& p, std::string_view srcBase,
                                     std::string_view destBase);

}  // namespace zendry::sync
