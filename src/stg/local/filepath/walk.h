// Depth-first walks of a folder tree with three ways of treating symbolic
// links, and the folder reader beneath them. The order is fixed: each folder
// before its contents, the items of a folder by name in byte order.
//
// Every folder is read and every item described through an env::Env, one
// entry at a time, so that a test's FaultEnv can fail a folder in its
// middle or take an entry away between the reading and the description.
//
// A walk never enters a folder that is already open on the current path
// (same device and identity), so a cycle of folder links ends.
//
// No shared state: several walks may run at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::filepath {

// An item as the walk sees it: its name (the last path element) and its
// information, which is its own (a symbolic link reported as a link) or,
// where links are followed, its target's.
struct Item {
  std::string name;
  env::FileInfo info;
  bool viaLink = false;  // a symbolic link whose target's information `info` is

  bool IsDir() const { return info.type == env::FileType::kDirectory; }
  bool IsSymlink() const { return info.type == env::FileType::kSymlink; }
  bool IsRegular() const { return info.type == env::FileType::kRegular; }
};

}  // namespace zendry::filepath

namespace zendry::ioutil {

// How ReadDir treats items that are symbolic links.
enum : int {
  FollowNone = 0,     // every item keeps its own information
  FollowAll = 1,      // a link whose target can be read takes the target's
  FollowDirOnly = 2,  // only a link whose target is a folder takes the target's
};

struct ReadDirResult {
  std::vector<filepath::Item> items;  // sorted by name (byte order)
  Error err;
};

// The items of folder `path`, sorted by name. A link that is replaced keeps
// its own name. An item removed between the reading of the folder and its
// description is left out. Fails, with nothing in `items`, when the folder
// cannot be opened (a link in the place of `path` is followed) or read to
// its end, or an item cannot be described; the error keeps the system code
// and names the folder or the item ("readdir /a/b: Input/output error").
ReadDirResult ReadDir(env::Env& env, const std::string& path, int followSymlink);

}  // namespace zendry::ioutil

namespace zendry::filepath {

// Returned by a visitor for a folder: do not walk into it (the walk goes on
// with the folder's next sibling). "skip this directory".
extern const Error SkipDir;

// The visitor. `item` is null only when the root itself cannot be read, and
// then `err` says why; `err` is also set when a folder's items cannot be
// read (the folder's own item is passed again). Returning an error ends the
// walk with it (SkipDir for a folder skips the folder instead).
using WalkFunc = std::function<Error(const std::string& path, const Item* item, const Error& err)>;

// Reads the root without following a link; items keep their own information.
Error Walk(env::Env& env, const std::string& root, const WalkFunc& fn);
// Follows every link whose target can be read.
Error WalkFollowSymlink(env::Env& env, const std::string& root, const WalkFunc& fn);
// Follows links to folders only; other links keep their own information.
Error WalkFollowDirSymlink(env::Env& env, const std::string& root, const WalkFunc& fn);

}  // namespace zendry::filepath
