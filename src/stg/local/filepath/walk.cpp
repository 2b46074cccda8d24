#include "stg/local/filepath/walk.h"

#include <algorithm>
#include <set>
#include <utility>

namespace zendry::ioutil {

ReadDirResult ReadDir(const std::string& path, int followSymlink) {
  filepath::DirItemsResult r = filepath::ReadDirItems(path);
  if (r.err) return {{}, r.err};
  std::sort(r.items.begin(), r.items.end(),
            [](const filepath::FileInfo& a, const filepath::FileInfo& b) { return a.Name < b.Name; });
  if (followSymlink == FollowNone) return {std::move(r.items), {}};
  for (filepath::FileInfo& item : r.items) {
    if (!item.IsSymlink()) continue;
    filepath::StatResult target = filepath::Stat(filepath::Join(path, item.Name));
    if (target.err) continue;
    if (followSymlink == FollowDirOnly && !target.info.IsDir()) continue;
    target.info.Name = item.Name;
    target.info.ViaLink = true;
    item = std::move(target.info);
  }
  return {std::move(r.items), {}};
}

}  // namespace zendry::ioutil

namespace zendry::filepath {

const Error SkipDir = Error::New("skip this directory");

namespace {

// The folders open on the current path, by (device, identity).
using OpenDirs = std::set<std::pair<uint64_t, uint64_t>>;

// `path` is the item's path; it is extended in place for the items of a
// folder and given back as it came, so that a walk builds no new string
// per item.
Error walk(std::string& path, const FileInfo& info, const WalkFunc& fn, int follow,
           OpenDirs& open) {
  if (Error err = fn(path, &info, Error())) {
    if (info.IsDir() && err == SkipDir) return {};
    return err;
  }
  if (!info.IsDir()) return {};
  const auto id = std::make_pair(info.Dev, info.Ino);
  // A folder already open above us is reached again through a link: going
  // in would never end.
  if (info.HasId && open.count(id) != 0) return {};
  ioutil::ReadDirResult items = ioutil::ReadDir(path, follow);
  if (items.err) return fn(path, &info, items.err);
  if (info.HasId) open.insert(id);
  const size_t len = path.size();
  const bool slash = len > 0 && path.back() == '/';
  Error result;
  for (const FileInfo& item : items.items) {
    if (!slash) path += '/';
    path += item.Name;
    result = walk(path, item, fn, follow, open);
    path.resize(len);
    if (result) break;
  }
  if (info.HasId) open.erase(id);
  return result;
}

Error walkFrom(const std::string& root, const StatResult& rootInfo, const WalkFunc& fn,
               int follow) {
  if (rootInfo.err) return fn(root, nullptr, rootInfo.err);
  OpenDirs open;
  std::string path = root;
  return walk(path, rootInfo.info, fn, follow, open);
}

}  // namespace

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error Walk(const std::string& root, const WalkFunc& fn) {
  return walkFrom(root, Lstat(root), fn, ioutil::FollowNone);
}

Error WalkFollowSymlink(const std::string& root, const WalkFunc& fn) {
  return walkFrom(root, Stat(root), fn, ioutil::FollowAll);
}

Error WalkFollowDirSymlink(const std::string& root, const WalkFunc& fn) {
  return walkFrom(root, Stat(root), fn, ioutil::FollowDirOnly);
}

}  // namespace zendry::filepath
