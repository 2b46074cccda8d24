/*
 * Finds how folder `dir` holds `element`. Where lookups fold case, a lookup that finds nothing
 * settles the matter. Otherwise the folder's own listing is scanned for an exact or a
 * case-differing entry.
 */
#include "stg/local/names.h"

#include <cerrno>
#include <memory>

#include "stg/local/winname.h"

namespace zendry::local {

SpellingResult HeldSpelling(env::Env& env, const std::string& dir, std::string_view element,
                            const NameRules& rules) {
  if (rules.lookupFoldsCase) {
    env::FileInfo info;
    const Error err = env.LinkStat(dir + "/" + std::string(element), &info);
    // A case-folding lookup that finds nothing proves no spelling exists. Other lookup errors, and
    // success, fall through to the listing.
    if (err.Code() == ENOENT || err.Code() == ENOTDIR) return {};
  }
  // Only the folder's own listing tells the spelling it holds.
  std::unique_ptr<env::DirReader> reader;
  if (Error err = env.OpenDir(dir, /*followLink=*/true, &reader))
    return {Spelling::kMissing, "", err};
  SpellingResult out;
  for (;;) {
    env::DirChild child;
    bool end = false;
    if (Error err = reader->Next(&child, &end)) return {Spelling::kMissing, "", err};
    if (end) return out;
    if (child.name == element) return {Spelling::kExact, child.name, {}};
    // Keeps the first case-differing entry but reads on, since a later exact match still wins.
    if (out.spelling == Spelling::kMissing && SameIgnoringCase(child.name, element)) {
      out = {Spelling::kOther, child.name, {}};
    }
  }
}

}  // namespace zendry::local
