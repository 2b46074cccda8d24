#include "stg/local/filepath/walk.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

namespace zendry {
namespace {

// `err` with the step and the path in front of it, keeping its system code.
// A root spelt with a final "/" (to resolve a link) is named without it.
Error named(const Error& err, const char* step, std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string context = std::string(step) + " " + path;
  if (err.Code() == 0) return Error::New(context + ": " + err.Text());
  return Error::Sys(err.Code(), context);
}

}  // namespace
}  // namespace zendry

namespace zendry::ioutil {

ReadDirResult ReadDir(env::Env& env, const std::string& path, int followSymlink) {
  std::unique_ptr<env::DirReader> dir;
  if (Error err = env.OpenDir(path, /*followLink=*/true, &dir))
    return {{}, named(err, "open", path)};
  std::vector<filepath::Item> items;
  env::DirChild child;
  for (;;) {
    bool end = false;
    // A folder read in part is not its listing: the caller must not take
    // the missing entries for deleted ones.
    if (Error err = dir->Next(&child, &end)) return {{}, named(err, "readdir", path)};
    if (end) break;
    filepath::Item item;
    if (Error err = dir->StatChild(child.name, /*followLink=*/false, &item.info)) {
      if (err.Code() == ENOENT) continue;  // removed while we were reading
      return {{}, named(err, "lstat", env::JoinPath(path, child.name))};
    }
    item.name = std::move(child.name);
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(),
            [](const filepath::Item& a, const filepath::Item& b) { return a.name < b.name; });
  if (followSymlink == FollowNone) return {std::move(items), {}};
  for (filepath::Item& item : items) {
    if (!item.IsSymlink()) continue;
    env::FileInfo target;
    if (dir->StatChild(item.name, /*followLink=*/true, &target)) continue;
    if (followSymlink == FollowDirOnly && target.type != env::FileType::kDirectory) continue;
    item.info = target;
    item.viaLink = true;
  }
  return {std::move(items), {}};
}

}  // namespace zendry::ioutil

namespace zendry::filepath {

const Error SkipDir = Error::New("skip this directory");

namespace {

// The folders open on the current path, by (device, identity).
using OpenDirs = std::set<std::pair<uint64_t, uint64_t>>;

struct Walker {
  env::Env& env;
  const WalkFunc& fn;
  const int follow;
  OpenDirs open;

  // `path` is the item's path; it is extended in place for the items of a
  // folder and given back as it came, so that a walk builds no new string
  // per item.
  Error walk(std::string& path, const Item& item) {
    if (Error err = fn(path, &item, Error())) {
      if (item.IsDir() && err == SkipDir) return {};
      return err;
    }
    if (!item.IsDir()) return {};
    const env::FileInfo& info = item.info;
    const auto id = std::make_pair(info.dev, info.ino);
    // A folder already open above us is reached again through a link: going
    // in would never end.
    if (info.hasId && open.count(id) != 0) return {};
    ioutil::ReadDirResult items = ioutil::ReadDir(env, path, follow);
    if (items.err) return fn(path, &item, items.err);
    if (info.hasId) open.insert(id);
    const size_t len = path.size();
    const bool slash = len > 0 && path.back() == '/';
    Error result;
    for (const Item& child : items.items) {
      if (!slash) path += '/';
      path += child.name;
      result = walk(path, child);
      path.resize(len);
      if (result) break;
    }
    if (info.hasId) open.erase(id);
    return result;
  }
};

// The last element of `path` ("/" for the file system's root).
std::string baseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) return path.substr(0, end);
  if (slash + 1 == end) return "/";
  return path.substr(slash + 1, end - slash - 1);
}

Error walkFrom(env::Env& env, const std::string& root, bool followRoot, const WalkFunc& fn,
               int follow) {
  Item item;
  if (Error err = followRoot ? env.Stat(root, &item.info) : env.LinkStat(root, &item.info)) {
    return fn(root, nullptr, named(err, followRoot ? "stat" : "lstat", root));
  }
  item.name = baseName(root);
  Walker w{env, fn, follow, {}};
  std::string path = root;
  return w.walk(path, item);
}

}  // namespace

Error Walk(env::Env& env, const std::string& root, const WalkFunc& fn) {
  return walkFrom(env, root, /*followRoot=*/false, fn, ioutil::FollowNone);
}

Error WalkFollowSymlink(env::Env& env, const std::string& root, const WalkFunc& fn) {
  return walkFrom(env, root, /*followRoot=*/true, fn, ioutil::FollowAll);
}

Error WalkFollowDirSymlink(env::Env& env, const std::string& root, const WalkFunc& fn) {
  return walkFrom(env, root, /*followRoot=*/true, fn, ioutil::FollowDirOnly);
}

}  // namespace zendry::filepath
