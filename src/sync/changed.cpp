#include "sync/changed.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/inodiff/inodiff.h"
#include "sync/namediff/namediff.h"

namespace zendry::sync {
namespace {

// The base's positions by key (open addressing over 32-bit positions, at
// most half full: about 8 bytes per entry), with what the listing has
// made of each entry.
class baseIndex {
 public:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  static bool Fits(size_t n) { return n < kEmpty / 2; }

  explicit baseIndex(const proto::EntryList& base) : base_(base), state_(base.size(), kOpen) {
    size_t cap = 16;
    while (cap < 2 * base.size()) cap *= 2;
    cells_.assign(cap, kEmpty);
    for (uint32_t i = 0; i < base.size(); ++i) {
      uint32_t& cell = cells_[locate(base[i]->Key)];
      if (cell == kEmpty) {
        cell = i;
      } else {
        state_[cell] = kTwice;  // which one a listed entry means is unclear
      }
    }
  }

  // True, and the base entry taken, when the base holds `e` unchanged.
  bool Take(const proto::Entry& e) {
    const uint32_t i = cells_[locate(e.Key)];
    if (i == kEmpty || state_[i] != kOpen) return false;
    const proto::Entry& b = *base_[i];
    if (b.Fsize != e.Fsize || b.EditTime != e.EditTime || b.Ino != e.Ino) return false;
    if (proto::ModeChanged(b, e)) return false;
    state_[i] = kTaken;
    ++taken_;
    return true;
  }

  size_t Taken() const { return taken_; }

  // The base's entries not taken, in the base's order.
  proto::EntryList Rest() const {
    proto::EntryList out;
    out.reserve(base_.size() - taken_);
    for (size_t i = 0; i < base_.size(); ++i) {
      if (state_[i] != kTaken) out.push_back(base_[i]);
    }
    return out;
  }

  // True when `key` conflicts (plan.h) with a key of the base: equal to
  // one, below one, or above one. The folders of the base are gathered on
  // the first call only (a pass needs this for a rename cycle alone).
  bool Conflicts(std::string_view key) {
    if (has(key)) return true;
    for (size_t p = key.find('/'); p != std::string_view::npos; p = key.find('/', p + 1)) {
      if (has(key.substr(0, p))) return true;
    }
    if (!foldersMade_) {
      for (const auto& e : base_) {
        const std::string_view k = e->Key;
        for (size_t p = k.find('/'); p != std::string_view::npos; p = k.find('/', p + 1)) {
          folders_.insert(k.substr(0, p));
        }
      }
      foldersMade_ = true;
    }
    return folders_.contains(key);
  }

 private:
  enum : uint8_t { kOpen, kTaken, kTwice };

  // The cell holding the position of `key`'s entry, else the empty cell
  // that ends its probe.
  size_t locate(std::string_view key) const {
    const size_t mask = cells_.size() - 1;
    for (size_t c = std::hash<std::string_view>{}(key)&mask;; c = (c + 1) & mask) {
      if (cells_[c] == kEmpty || base_[cells_[c]]->Key == key) return c;
    }
  }
  bool has(std::string_view key) const { return cells_[locate(key)] != kEmpty; }

  const proto::EntryList& base_;
  std::vector<uint32_t> cells_;
  std::vector<uint8_t> state_;  // per base entry
  size_t taken_ = 0;
  std::unordered_set<std::string_view> folders_;  // views of the base's keys
  bool foldersMade_ = false;
};

}  // namespace

PartListing ListChanged(proto::Source& src, const proto::EntryList& base) {
  PartListing out;
  out.full = true;
  out.baseSize = base.size();
  if (base.empty() || !baseIndex::Fits(base.size())) {
    proto::ListResult listed = src.ListAll();
    out.err = listed.err;
    out.listed = std::move(listed.entries);
    out.listedSize = out.listed.size();
    out.base = base;
    out.unread = std::move(listed.unread);
    return out;
  }
  auto index = std::make_shared<baseIndex>(base);
  proto::ListResult listed =
      src.ListAllExcept([&index](const proto::Entry& e) { return index->Take(e); });
  if (listed.err) {
    out.err = listed.err;
    return out;
  }
  out.listed = std::move(listed.entries);
  out.listedSize = index->Taken() + out.listed.size();
  out.base = index->Rest();
  out.unread = std::move(listed.unread);
  out.takenElsewhere = [index](std::string_view key) { return index->Conflicts(key); };
  return out;
}

Diff DiffPart(PartListing& part, bool identities) {
  Diff diff;
  diff.listing = part.listed;
  diff.takenElsewhere = std::move(part.takenElsewhere);
  proto::EntryList base = std::move(part.base);
  proto::EntryList listing = std::move(part.listed);
  if (identities) {
    auto r = inodiff::Do(base, listing);
    base = std::move(r.oldLeft);
    listing = std::move(r.newLeft);
    diff.renames = std::move(r.moveEntries);
  }
  auto nd = namediff::Do(base, listing);
  diff.gone = std::move(nd.oldLeft);
  diff.news = std::move(nd.newLeft);
  diff.edits = std::move(nd.moveEntries);
  return diff;
}

}  // namespace zendry::sync
