/*
 * Keeps an in-memory copy of a change log's live entries between opens, so that a log unchanged
 * since the last seal can be reopened for appending without replaying it. Entries sit in
 * key-sorted vectors, one per parent folder, beside HashCounts, a multiset of identity hashes.
 * KeptLog writes each record to the log first and only then queues it in Kept; queued records
 * reach the folders in Settle, which Seal runs before stamping the file's device, inode and size.
 * OpenKept reuses the copy while that stamp still matches and no compaction is due; otherwise it
 * runs load and rebuilds from the result.
 */
#include "sync/changelog/kept.h"

#include <algorithm>

#include "base/errors/errors.h"

namespace zendry::changelog {
namespace {

// Change logs hold the names of the user's files: private to the user.
constexpr mode_t kLogPerm = 0600;

// Adds a constant and runs two xor-shift and multiply rounds, so inputs that differ in a few bits
// land far apart.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Zero marks an empty slot, so a hash of zero is stored as 1, and the two count as one member.
uint64_t member(uint64_t h) { return h == 0 ? 1 : h; }

// "a/b/c" gives "a/b"; a key with no slash belongs to the root folder, the empty string.
std::string_view parentOf(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

bool keyLess(const proto::EntryRef& a, std::string_view key) { return a->Key < key; }

}  // namespace

// Key and mode play no part, so an entry put again under a new name keeps its hash.
uint64_t IdentityHash(const proto::Entry& e) {
  const uint64_t ino = std::hash<std::string_view>{}(e.Ino);
  return mix(ino ^ mix(static_cast<uint64_t>(e.EditTime) ^ mix(static_cast<uint64_t>(e.Fsize))));
}

void HashCounts::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  // Capacity starts at 16 and doubles, staying a power of two so that masking with cap - 1 wraps a
  // probe; shift_ becomes 64 minus its log2.
  const size_t cap = old.empty() ? 16 : old.size() * 2;
  slots_.assign(cap, 0);
  shift_ = 64 - __builtin_ctzll(cap);
  // Erase leaves no markers, so only zero slots are skipped and every other member is probed in
  // again.
  for (const uint64_t h : old) {
    if (h == 0) continue;
    size_t i = home(h);
    while (slots_[i] != 0) i = (i + 1) & (cap - 1);
    slots_[i] = h;
  }
}

void HashCounts::Insert(uint64_t h) {
  h = member(h);
  // Load stays at most half: with 16 slots the eighth member fits and the ninth doubles the table.
  // Equal hashes each take their own slot, so the table counts copies.
  if (2 * (size_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(h);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = h;
  ++size_;
}

void HashCounts::Erase(uint64_t h) {
  h = member(h);
  // Only one copy is removed; a hash that is not present leaves the table unchanged.
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = home(h);
  while (slots_[i] != h) {
    if (slots_[i] == 0) return;
    i = (i + 1) & mask;
  }
  // Backward shift: members after the hole that may live there move up, so
  // that no probe meets an empty slot before its member.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j] == 0) break;
    const size_t k = home(slots_[j]);
    // k is the home of the member at j, which stays if k lies cyclically in (i, j]. With 16 slots,
    // i = 14, j = 1 and k = 0: i > j and k <= j, so it stays.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = 0;
  --size_;
}

size_t HashCounts::Count(uint64_t h) const {
  h = member(h);
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  size_t n = 0;
  // All copies of h sit in the run that starts at its home, so the walk can stop at the first
  // empty slot.
  for (size_t i = home(h); slots_[i] != 0; i = (i + 1) & mask) n += slots_[i] == h ? 1 : 0;
  return n;
}

void HashCounts::Clear() {
  std::vector<uint64_t>().swap(slots_);
  size_ = 0;
  shift_ = 64;
}

bool Kept::Matches(env::Env& env, const std::string& fname) const {
  // A copy that was never loaded or sealed, or a file that cannot be stat'ed, never matches; any
  // append changes the size and so breaks the match.
  if (!loaded_ || !sealed_) return false;
  env::FileInfo info;
  if (env.Stat(fname, &info)) return false;
  return Stamp{info.dev, info.ino, info.size} == stamp_;
}

void Kept::Reset(const proto::EntryList& base, uint64_t records) {
  Forget();
  ++loads_;
  loaded_ = true;
  records_ = records;
  // Entries of one folder mostly follow each other in a loaded log.
  Files* last = nullptr;
  std::string_view lastDir;
  for (const proto::EntryRef& e : base) {
    const std::string_view dir = parentOf(e->Key);
    // The previous entry's folder is reused, so a run of entries in one folder costs a single map
    // lookup.
    if (last == nullptr || dir != lastDir) {
      auto it = folders_.find(dir);
      if (it == folders_.end()) it = folders_.emplace(std::string(dir), Files()).first;
      last = &it->second;
      lastDir = it->first;
    }
    last->push_back(e);
    ids_.Insert(IdentityHash(*e));
  }
  // Sorting each folder by key lets find search it by bisection and lets merge walk it in order.
  for (auto& [dir, files] : folders_) {
    std::sort(files.begin(), files.end(),
              [](const proto::EntryRef& a, const proto::EntryRef& b) { return a->Key < b->Key; });
  }
  size_ = base.size();
}

void Kept::Forget() {
  folders_.clear();
  ids_.Clear();
  pending_.clear();
  // Replacing the pool releases the entries that queued puts pointed at.
  pool_ = proto::EntryPool();
  size_ = 0;
  records_ = 0;
  loaded_ = sealed_ = trusted_ = false;
  stamp_ = Stamp();
}

void Kept::Seal(env::Env& env, const std::string& fname) {
  Settle();
  env::FileInfo info;
  // A copy that was never loaded, or a file that cannot be stat'ed, is forgotten rather than
  // sealed with a wrong stamp.
  if (!loaded_ || env.Stat(fname, &info)) {
    Forget();
    return;
  }
  stamp_ = Stamp{info.dev, info.ino, info.size};
  sealed_ = true;
}

Error Kept::CompactIfDue(env::Env& env, const std::string& fname) {
  if (!sealed_ || !CompactionDue()) return {};
  // After a failed compaction, the copy is dropped and the error is passed on.
  if (Error err = Compact(fname, Entries(), &env)) {
    Forget();
    return err;
  }
  // The compacted log holds one put per live entry, and the new file needs a new stamp.
  records_ = size_;
  Seal(env, fname);
  return {};
}

void Kept::Put(const proto::Entry& e) {
  ++records_;
  pool_.Add(e);
  // records_ counts every record written, live or dead; the queued op points at the entry the pool
  // took last.
  pending_.push_back({pool_.Ref(pool_.Size() - 1), {}});
}

void Kept::Delete(std::string_view key) {
  ++records_;
  // A null entry marks the removal of the key.
  pending_.push_back({nullptr, std::string(key)});
}

void Kept::Settle() {
  if (pending_.empty()) return;
  // By folder, then key; the records of one key keep their order.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Op& a, const Op& b) {
    const std::string_view da = parentOf(a.key()), db = parentOf(b.key());
    return da != db ? da < db : a.key() < b.key();
  });
  for (size_t i = 0; i < pending_.size();) {
    const std::string_view dir = parentOf(pending_[i].key());
    size_t j = i + 1;
    while (j < pending_.size() && parentOf(pending_[j].key()) == dir) ++j;
    auto it = folders_.find(dir);
    if (it == folders_.end()) it = folders_.emplace(std::string(dir), Files()).first;
    merge(it->second, &pending_[i], j - i);
    // A folder is kept only while it holds entries, because Conflicts reads any folder present as
    // a name with entries below it.
    if (it->second.empty()) folders_.erase(it);
    i = j;
  }
  pending_.clear();
}

void Kept::merge(Files& files, const Op* ops, size_t n) {
  Files out;
  out.reserve(files.size() + n);
  size_t f = 0;
  for (size_t i = 0; i < n;) {
    // The last record of this key decides.
    size_t last = i;
    while (last + 1 < n && ops[last + 1].key() == ops[i].key()) ++last;
    const Op& op = ops[last];
    const std::string_view key = op.key();
    while (f < files.size() && files[f]->Key < key) out.push_back(std::move(files[f++]));
    // For the run put a, rm a, put a', the existing a leaves the table and a' takes its place; a
    // run that ends in rm leaves nothing.
    if (f < files.size() && files[f]->Key == key) {
      ids_.Erase(IdentityHash(*files[f]));
      --size_;
      ++f;
    }
    if (op.e) {
      ids_.Insert(IdentityHash(*op.e));
      ++size_;
      out.push_back(op.e);
    }
    i = last + 1;
  }
  while (f < files.size()) out.push_back(std::move(files[f++]));
  files.swap(out);
}

const proto::EntryRef* Kept::find(std::string_view key) const {
  auto it = folders_.find(parentOf(key));
  if (it == folders_.end()) return nullptr;
  const Files& files = it->second;
  auto at = std::lower_bound(files.begin(), files.end(), key, keyLess);
  return at != files.end() && (*at)->Key == key ? &*at : nullptr;
}

proto::EntryList Kept::Entries() const {
  proto::EntryList out;
  out.reserve(size_);
  for (const auto& [dir, files] : folders_) out.insert(out.end(), files.begin(), files.end());
  return out;
}

void Kept::AppendIn(std::string_view dir, proto::EntryList* out) const {
  auto it = folders_.find(dir);
  if (it != folders_.end()) out->insert(out->end(), it->second.begin(), it->second.end());
}

void Kept::AppendUnder(std::string_view tree, proto::EntryList* out) const {
  if (tree.empty()) {
    for (const auto& [dir, files] : folders_) out->insert(out->end(), files.begin(), files.end());
    return;
  }
  // For tree "a": first the entry a itself, then its direct children, then folders such as "a/b";
  // "ab" sorts after that run, where the loop stops.
  if (const proto::EntryRef* e = find(tree)) out->push_back(*e);
  AppendIn(tree, out);
  // Every folder below `tree` sorts in one run from "tree/" on.
  const std::string below = std::string(tree) + "/";
  for (auto it = folders_.lower_bound(below); it != folders_.end(); ++it) {
    if (!std::string_view(it->first).starts_with(below)) break;
    out->insert(out->end(), it->second.begin(), it->second.end());
  }
}

bool Kept::Conflicts(std::string_view key) const {
  // For "a/b/c", the loop checks the entries a and a/b, and then a/b/c once find returns npos and
  // substr takes the whole key.
  for (size_t pos = key.find('/');; pos = key.find('/', pos + 1)) {
    if (find(key.substr(0, pos)) != nullptr) return true;
    if (pos == std::string_view::npos) break;
  }
  // A folder named key means some entry has key as its parent; the lower_bound on "key/" finds
  // deeper ones, such as folder a/b when key is a.
  if (folders_.find(key) != folders_.end()) return true;
  const std::string below = std::string(key) + "/";
  auto it = folders_.lower_bound(below);
  return it != folders_.end() && std::string_view(it->first).starts_with(below);
}

Error KeptLog::Put(const proto::EntryRef& entry) {
  // The record reaches the log before Kept learns of it, so a failed append leaves the copy
  // without it.
  if (Error err = log_.Put(entry)) return err;
  kept_.Put(*entry);
  return {};
}

Error KeptLog::Delete(std::string_view key) {
  if (Error err = log_.Delete(key)) return err;
  kept_.Delete(key);
  return {};
}

Error KeptLog::Move(std::string_view oldKey, const proto::EntryRef& ne) {
  if (Error err = log_.Move(oldKey, ne)) return err;
  // This follows the log's order of rm then put; if both keys are the same, the stable sort keeps
  // the put last, and it wins.
  kept_.Delete(oldKey);
  kept_.Put(*ne);
  return {};
}

KeptOpenResult OpenKept(const std::string& fname, Kept& kept, env::Env& env,
                        const std::function<OpenResult()>& load) {
  const bool matches = kept.Matches(env, fname);
  if (matches && !kept.CompactionDue()) {
    // Whether the copy held no entries is passed on to the Logger.
    const bool empty = kept.SealedSize() == 0;
    // The append to come changes the file, so the old stamp must stop matching.
    kept.Unseal();
    kept.trusted_ = true;
    std::unique_ptr<env::WritableFile> f;
    if (Error err = env.NewWritableFile(fname, env::OpenMode::kAppend, kLogPerm, &f)) {
      kept.Forget();
      return {nullptr, false,
              errors::Info(err, "changelog.Open: OpenFile failed", fname)->Detail(err)};
    }
    return {std::make_unique<Logger>(std::move(f), empty), false, {}};
  }
  OpenResult o = load();
  if (o.err) {
    kept.Forget();
    return {nullptr, false, o.err};
  }
  kept.Reset(o.base, o.records);
  // trusted_ is set on this path only when the stamp matched but a compaction was due.
  kept.trusted_ = matches;
  return {std::move(o.logger), true, {}};
}

}  // namespace zendry::changelog
