/*
 * Builds a listing from changed parts. ListParts checks the root, walks each outermost changed
 * tree, and reads the own files of each changed folder not inside a tree, all into one Lister.
 * ListChanged then adds the base entries that Changes::Covers does not claim. A changed root,
 * changed ignore files, or a link met where links are followed switch to a full walk.
 */
#include "stg/local/partial.h"

#include <cerrno>

#include "stg/ignore/ignore.h"
#include "stg/local/filepath/walk.h"
#include "stg/local/lister.h"
#include "stg/local/local.h"
#include "stg/local/tempfile.h"

namespace zendry::local {
namespace {

// "a/b/c" gives "a/b"; a key without "/" gives "", the root.
std::string_view parentOf(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// True when an element of `key` is a temporary name: the full walk never
// lists such a file nor enters such a folder.
bool hasTempElement(std::string_view key) {
  for (size_t i = 0;;) {
    const size_t j = key.find('/', i);
    // Checks the element from i up to the next "/" or the end: for "a/b" it checks "a" at i=0,
    // then "b" at i=2.
    if (IsTempName(key.substr(i, j == std::string_view::npos ? j : j - i))) return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

bool inTree(const Changes& c, std::string_view key) { return c.InTree(key); }
bool belowTree(const Changes& c, std::string_view key) { return c.BelowTree(key); }
bool covered(const Changes& c, std::string_view key) { return c.Covers(key); }

// ENOTDIR counts as gone: a path element that is no longer a folder has nothing below it.
bool isGone(const Error& err) { return err.Code() == ENOENT || err.Code() == ENOTDIR; }

// Why a part stops the partial listing: a link in a mode that follows them.
const Error errLink = Error::New("symbolic link in a changed part");

bool followsLinks(const Lister& l) { return l.Mode() != SymlinkSkip; }

// Reads the tree `key` (a file, a folder with all below it, or nothing).
Error readTree(Lister& l, const std::string& key) {
  auto visit = [&l](const std::string& path, const filepath::Item* item,
                    const Error& err) -> Error {
    // A tree that vanished lists nothing; any other error without an item stops the walk.
    if (item == nullptr) return isGone(err) ? Error() : err;
    if (followsLinks(l) && item->IsSymlink()) return errLink;
    return l.Visit(path, item, err);
  };
  return filepath::Walk(l.Env(), l.Dir() + "/" + key, visit);
}

// Reads the files right inside folder `key` ("" the root), except those
// read already as trees of their own.
Error readFolder(Lister& l, const Changes& c, const std::string& key) {
  const std::string path = key.empty() ? l.Dir() : l.Dir() + "/" + key;
  ioutil::ReadDirResult items = ioutil::ReadDir(l.Env(), path, ioutil::FollowNone);
  // A non-root folder that cannot be read for a reason other than being gone is left out through
  // the Lister. Errors at the root are returned instead.
  if (items.err && !isGone(items.err) && !key.empty()) {
    l.LeaveOut(path, items.err);
    return {};
  }
  if (items.err) return isGone(items.err) ? Error() : items.err;
  std::string itemPath = path;
  for (const filepath::Item& item : items.items) {
    if (followsLinks(l) && item.IsSymlink()) return errLink;
    if (item.IsDir()) continue;
    itemPath.resize(path.size());
    itemPath += '/';
    itemPath += item.name;
    // A file that is itself a changed tree was already listed by readTree, so it is skipped here
    // to avoid listing it twice.
    if (c.trees.find(KeyOf(l.Dir(), itemPath)) != c.trees.end()) continue;
    if (Error err = l.Visit(itemPath, &item, Error())) return err;
  }
  return {};
}

PartialResult fullListing(env::Env& env, const std::string& dir, int mode) {
  Lister l(env, dir, mode);
  if (Error err = WalkAll(l)) return {{{}, err, {}}, true, l.SawLink()};
  return {l.Result(), true, l.SawLink()};
}

bool touchesIgnoreRules(const Changes& c) {
  for (const std::string_view name : {ignore::kFileName, ignore::kFileNameTxt}) {
    // Only keys exactly equal to an ignore file name match, so only names at the root trigger the
    // fallback.
    if (c.trees.count(name) != 0 || c.folders.count(name) != 0) return true;
  }
  return false;
}

}  // namespace

void Changes::Add(std::string_view key) {
  trees.emplace(key);
  folders.emplace(parentOf(key));
}

// Walks up one element at a time: "a/b/c" tries "a/b/c", "a/b", then "a". The root "" is never
// tried; ListParts handles a root tree itself.
bool Changes::InTree(std::string_view key) const {
  for (;;) {
    if (trees.find(key) != trees.end()) return true;
    const size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) return false;
    key = key.substr(0, slash);
  }
}

bool Changes::BelowTree(std::string_view key) const {
  const size_t slash = key.rfind('/');
  return slash != std::string_view::npos && InTree(key.substr(0, slash));
}

bool Changes::Covers(std::string_view key) const {
  return folders.find(parentOf(key)) != folders.end() || InTree(key);
}

PartialResult ListParts(env::Env& env, const std::string& dir, int mode, const Changes& changes,
                        bool full) {
  // A root tree means everything changed, so only a full listing fits.
  if (full || changes.trees.count("") != 0 || touchesIgnoreRules(changes)) {
    return fullListing(env, dir, mode);
  }
  // A root that is gone or no folder fails as the full listing fails; the
  // base must not stand in for it.
  env::FileInfo root;
  if (Error err = env.Stat(dir, &root))
    return {{{}, Error::Sys(err.Code(), "stat " + dir), {}}, false, false};
  if (root.type != env::FileType::kDirectory) {
    return {{{}, Error::Sys(ENOTDIR, "list " + dir), {}}, false, false};
  }
  Lister l(env, dir, mode);
  for (const std::string& key : changes.trees) {
    // A tree under another tree is read by the outer walk. Trees with a temporary element are
    // skipped, as the full walk skips them.
    if (belowTree(changes, key) || hasTempElement(key)) continue;
    Error err = readTree(l, key);
    if (err == errLink) return fullListing(env, dir, mode);
    if (err) return {{{}, err, {}}, false, false};
  }
  for (const std::string& key : changes.folders) {
    // Folders inside a tree were already walked whole. The root "" has no elements, so it skips
    // the temporary check.
    if (inTree(changes, key) || (!key.empty() && hasTempElement(key))) continue;
    Error err = readFolder(l, changes, key);
    if (err == errLink) return fullListing(env, dir, mode);
    if (err) return {{{}, err, {}}, false, false};
  }
  return {l.Result(), false, false};
}

PartialResult ListChanged(env::Env& env, const std::string& dir, int mode,
                          const proto::EntryList& base, const Changes& changes, bool full) {
  PartialResult r = ListParts(env, dir, mode, changes, full);
  if (r.list.err || r.full) return r;
  proto::EntryList& out = r.list.entries;
  out.reserve(out.size() + base.size());
  for (const proto::EntryRef& e : base) {
    // Base entries in a changed part are dropped; the fresh entries from the parts, or their
    // absence, replace them.
    if (!covered(changes, e->Key)) out.push_back(e);
  }
  return r;
}

}  // namespace zendry::local
