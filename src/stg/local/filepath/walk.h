// Depth-first walks of a folder tree with three ways of treating symbolic
// links, and the folder reader beneath them. The order is fixed: each folder
// before its contents, the items of a folder by name in byte order.
//
// A walk never enters a folder that is already open on the current path
// (same device and identity), so a cycle of folder links ends.
//
// No shared state: several walks may run at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "stg/local/filepath/fileinfo.h"

namespace zendry::ioutil {

// How ReadDir treats items that are symbolic links.
enum : int {
  FollowNone = 0,     // every item keeps its own information
  FollowAll = 1,      // a link whose target can be read takes the target's
  FollowDirOnly = 2,  // only a link whose target is a folder takes the target's
};

struct ReadDirResult {
  std::vector<filepath::FileInfo> items;  // sorted by name (byte order)
  Error err;
};

// The items of folder `path`, sorted by name. A link that is replaced keeps
// its own Name. Fails with the error of reading the folder.
ReadDirResult ReadDir(const std::string& path, int followSymlink);

}  // namespace zendry::ioutil

namespace zendry::filepath {

// Returned by a visitor for a folder: do not walk into it (the walk goes on
// with the folder's next sibling). "skip this directory".
extern const Error SkipDir;

// The visitor. `info` is null only when the root itself cannot be read, and
// then `err` says why; `err` is also set when a folder's items cannot be
// read (the folder's own information is passed again). Returning an error
// ends the walk with it (SkipDir for a folder skips the folder instead).
using WalkFunc =
    std::function<Error(const std::string& path, const FileInfo* info, const Error& err)>;

// Reads the root without following a link; items keep their own information.
Error Walk(const std::string& root, const WalkFunc& fn);
// Follows every link whose target can be read.
Error WalkFollowSymlink(const std::string& root, const WalkFunc& fn);
// Follows links to folders only; other links keep their own information.
Error WalkFollowDirSymlink(const std::string& root, const WalkFunc& fn);

}  // namespace zendry::filepath
