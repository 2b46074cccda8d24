#include "sync/plan.h"

#include <cstdio>
#include <map>
#include <set>

namespace zendry::sync {

namespace {

constexpr std::string_view kTempPrefix = ".zendry-move-";
constexpr int64_t kUnsettledSize = -1;

using KeySet = std::set<std::string, std::less<>>;

std::string_view keyOf(const std::string& k) { return k; }
template <typename V>
std::string_view keyOf(const std::pair<const std::string, V>& kv) {
  return kv.first;
}

// Calls f(key) for every key of `keys` (a sorted map or set) that
// conflicts with `t`: t itself, the folders above t, and the keys below t.
template <typename Sorted, typename F>
void forConflicts(const Sorted& keys, std::string_view t, F f) {
  for (size_t pos = t.find('/');; pos = t.find('/', pos + 1)) {
    const std::string_view prefix = t.substr(0, pos);
    if (auto it = keys.find(prefix); it != keys.end()) f(*it);
    if (pos == std::string_view::npos) break;
  }
  // Every key that starts with "t/" sorts in one run from "t/" on.
  const std::string below = std::string(t) + "/";
  for (auto it = keys.lower_bound(below); it != keys.end(); ++it) {
    const std::string_view k = keyOf(*it);
    if (!k.starts_with(below)) break;
    f(*it);
  }
}

// FNV-1a: a temporary key must be the same in every pass for the same
// rename, so that a pass cut short is finished by the next one under the
// same name.
uint64_t fnv1a(std::string_view a, std::string_view b) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(a);
  mix(std::string_view("\0", 1));
  mix(b);
  return h;
}

struct MoveNode {
  const proto::MoveEntry* me;
  std::string tmp;  // set once the source has gone to a temporary key
  enum { Unvisited, Visiting, Done } state = Unvisited;
};

class Planner {
 public:
  Planner(const Diff& diff, bool deletable) : diff_(diff), deletable_(deletable) {}

  std::vector<Step> run() {
    deleteReplaced();
    orderMoves();
    for (const auto& e : diff_.news) steps_.push_back(put(Step::Why::NewFile, e, 0));
    for (const auto& me : diff_.edits) {
      steps_.push_back(put(Step::Why::Edit, me.New, sizeOf(*me.Old)));
      const proto::Entry &o = *me.Old, &n = *me.New;
      steps_.back().modeOnly =
          o.Fsize == n.Fsize && o.EditTime == n.EditTime && proto::ModeChanged(o, n);
    }
    for (const auto& e : diff_.gone) {
      if (replaced_.count(e->Key)) continue;
      if (IsTempKey(e->Key)) {
        steps_.push_back(del(Step::Why::TempLeftover, e));
      } else if (deletable_) {
        steps_.push_back(del(Step::Why::GoneDelete, e));
      }
    }
    return std::move(steps_);
  }

 private:
  // Every key of the base and of the listing: temporary keys avoid them.
  void collectTaken() {
    for (const auto& e : diff_.listing) taken_.insert(e->Key);
    for (const auto& e : diff_.gone) taken_.insert(e->Key);
    for (const auto& me : diff_.renames) taken_.insert(me.Old->Key);
    for (const auto& me : diff_.edits) taken_.insert(me.Old->Key);
  }

  // Gone files where a rename or an upload must go are deleted first.
  void deleteReplaced() {
    KeySet gone;
    std::map<std::string, proto::EntryRef, std::less<>> byKey;
    for (const auto& e : diff_.gone) {
      gone.insert(e->Key);
      byKey[e->Key] = e;
    }
    if (gone.empty()) return;
    auto mark = [&](std::string_view target) {
      forConflicts(gone, target, [&](const std::string& k) { replaced_.insert(k); });
    };
    for (const auto& me : diff_.renames) mark(me.New->Key);
    for (const auto& e : diff_.news) mark(e->Key);
    for (const auto& k : replaced_) steps_.push_back(del(Step::Why::Replaced, byKey[k]));
  }

  // Depth-first over "waits for": a rename waits for the renames whose
  // sources conflict with its target. Meeting a rename that is still on
  // the path is a cycle: that one's source goes to a temporary key.
  void orderMoves() {
    nodes_.reserve(diff_.renames.size());
    for (const auto& me : diff_.renames) {
      vacating_[me.Old->Key] = nodes_.size();
      nodes_.push_back({&me, ""});
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].state == MoveNode::Unvisited) visit(i);
    }
  }

  struct Frame {
    size_t node;
    std::vector<size_t> waitsFor;
    size_t next = 0;
  };

  Frame enter(size_t i) {
    MoveNode& n = nodes_[i];
    n.state = MoveNode::Visiting;
    if (Conflict(n.me->Old->Key, n.me->New->Key)) toTemp(i);  // a -> a/a and back
    Frame f{i, {}};
    forConflicts(vacating_, n.me->New->Key, [&](const std::pair<const std::string, size_t>& kv) {
      if (kv.second != i) f.waitsFor.push_back(kv.second);
    });
    return f;
  }

  void visit(size_t root) {
    std::vector<Frame> path;
    path.push_back(enter(root));
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next == top.waitsFor.size()) {
        finish(top.node);
        path.pop_back();
        continue;
      }
      const size_t j = top.waitsFor[top.next++];
      MoveNode& n = nodes_[j];
      if (n.state == MoveNode::Done || !n.tmp.empty()) continue;
      if (n.state == MoveNode::Visiting) {
        toTemp(j);
        continue;
      }
      path.push_back(enter(j));
    }
  }

  // Moves a rename's source to a temporary key, which frees its name.
  void toTemp(size_t i) {
    MoveNode& n = nodes_[i];
    n.tmp = tempKey(n.me->Old->Key, n.me->New->Key);
    auto atTemp = std::make_shared<proto::Entry>(*n.me->New);
    atTemp->Key = n.tmp;
    steps_.push_back(
        {Step::Kind::Move, Step::Why::Rename, n.me->Old->Key, atTemp, n.me->New->Key,
         sizeOf(*n.me->Old)});
  }

  void finish(size_t i) {
    MoveNode& n = nodes_[i];
    n.state = MoveNode::Done;
    const std::string& from = n.tmp.empty() ? n.me->Old->Key : n.tmp;
    steps_.push_back({Step::Kind::Move, Step::Why::Rename, from, n.me->New, n.me->New->Key,
                      sizeOf(*n.me->Old)});
  }

  std::string tempKey(std::string_view from, std::string_view to) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(from, to)));
    const std::string base = std::string(kTempPrefix) + hex;
    std::string key = base;
    // Collected on the first need only: a pass without a rename cycle (an
    // unchanged tree of a million files, say) never sets up the set.
    if (!collected_) collectTaken();
    collected_ = true;
    auto taken = [&](std::string_view k) {
      return ConflictsWithAny(taken_, k) || (diff_.takenElsewhere && diff_.takenElsewhere(k));
    };
    for (int n = 1; taken(key); ++n) key = base + "-" + std::to_string(n);
    taken_.insert(key);
    return key;
  }

  static Step put(Step::Why why, const proto::EntryRef& e, int64_t fsizeOld) {
    return {Step::Kind::Put, why, "", e, e->Key, fsizeOld};
  }
  static Step del(Step::Why why, const proto::EntryRef& e) {
    return {Step::Kind::Delete, why, e->Key, nullptr, "", sizeOf(*e)};
  }
  // The recorded size people see: an unsettled entry's is unknown, 0.
  static int64_t sizeOf(const proto::Entry& e) { return IsUnsettled(e) ? 0 : e.Fsize; }

  const Diff& diff_;
  const bool deletable_;
  std::vector<Step> steps_;
  KeySet taken_;
  bool collected_ = false;  // taken_ holds the keys of the pass
  KeySet replaced_;
  std::vector<MoveNode> nodes_;
  std::map<std::string, size_t, std::less<>> vacating_;  // rename source -> node
};

}  // namespace

bool Conflict(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (a.size() == b.size() || b[a.size()] == '/');
}

bool ConflictsWithAny(const std::set<std::string, std::less<>>& keys, std::string_view key) {
  bool found = false;
  forConflicts(keys, key, [&](const std::string&) { found = true; });
  return found;
}

proto::EntryRef Unsettled(const proto::EntryRef& e) {
  auto u = std::make_shared<proto::Entry>(*e);
  u->Fsize = kUnsettledSize;
  return u;
}

bool IsUnsettled(const proto::Entry& e) { return e.Fsize == kUnsettledSize; }

bool IsTempKey(std::string_view key) {
  return key.starts_with(kTempPrefix) && key.find('/') == std::string_view::npos;
}

std::vector<Step> Plan(const Diff& diff, bool deletable) {
  return Planner(diff, deletable).run();
}

}  // namespace zendry::sync
