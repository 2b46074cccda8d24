/*
 * Defines the shared error values, the clamped time conversion, the unread-folder test and the
 * default filtered listing.
 */
#include "sync/proto/proto.h"

#include <cerrno>
#include <limits>
#include <vector>

namespace zendry::proto {

const Error ErrNoSuchEntry = Error::Sys(ENOENT);
const Error ErrEntryExists = Error::New("file exists");
const Error ErrNameNotHeld = Error::New("the destination cannot hold this name");
const Error ErrNameTwin = Error::New("the destination holds this name in another case");

int64_t EditTimeOf(int64_t sec, int64_t nsec) {
  constexpr int64_t kUnitsPerSec = 10'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = kUnknownEditTime + 1;
  int64_t units = 0;
  // For sec 1 and nsec 250: 10,000,000 units plus 250 / 100 = 2 gives 10,000,002. The lower clamp
  // is kUnknownEditTime + 1, so no result equals it.
  if (__builtin_mul_overflow(sec, kUnitsPerSec, &units)) return sec > 0 ? kMax : kMin;
  int64_t out = 0;
  if (__builtin_add_overflow(units, nsec / 100, &out)) return nsec > 0 ? kMax : kMin;
  return out;
}

bool UnderAny(const std::vector<std::string>& unread, std::string_view key) {
  for (const std::string& dir : unread) {
    // The check at dir.size() makes "a" cover "a/b" but not "ab/c"; a key equal to the folder is
    // not below it.
    if (key.size() > dir.size() && key[dir.size()] == '/' && key.starts_with(dir)) return true;
  }
  return false;
}

ListResult Source::ListAllExcept(const std::function<bool(const Entry&)>& known) {
  ListResult r = ListAll();
  if (!r.err) std::erase_if(r.entries, [&](const EntryRef& e) { return known(*e); });
  return r;
}

}  // namespace zendry::proto
