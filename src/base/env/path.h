// Absolute folder paths as each platform spells them. The core keeps paths
// in UTF-8 with "/" between elements; a path's root is what the platform
// makes of it: "/" on POSIX; on Windows a drive ("C:/"), a share
// ("//server/share/") or a long-path prefix ("//?/C:/", "//?/UNC/server/share/"),
// written with either separator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::env {

// The length of the root that starts `path`, 0 when `path` is relative. On
// Windows "/x" and "C:x" are relative: they name a place that depends on the
// drive or the folder the program runs in.
size_t RootLength(std::string_view path);

struct PathResult {
  std::string path;
  Error err;
};

// `path` made absolute against the working folder and cleaned lexically:
// "/" between elements, "." and ".." resolved (".." never climbs above the
// root), repeated separators collapsed, no trailing "/" but the root's.
// EINVAL for an empty path or one holding a NUL byte.
PathResult AbsolutePath(std::string_view path);

// `abs`, an absolute path (RootLength > 0), cleaned as AbsolutePath cleans.
std::string CleanAbsolute(std::string_view abs);

// The platform's part of AbsolutePath: `path` joined to what it is relative
// to (the working folder, or on Windows the current drive), with "/"
// between elements; not cleaned.
PathResult MakeAbsolute(std::string_view path);

}  // namespace zendry::env
