// How the file system under a local folder treats names, where that
// differs between platforms: a POSIX folder holds every name but "/" and
// NUL and tells names apart by case; a Windows folder refuses the names
// WindowsRefuses (winname.h) names and takes two names that differ only in
// case for one. The destination asks these rules before it writes, so that
// a name the folder cannot hold is left out instead of failing, and a name
// held in another case is never overwritten, renamed or deleted by mistake.
#pragma once

#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::local {

struct NameRules {
  bool windowsNames = false;     // refuse what WindowsRefuses refuses
  bool caseInsensitive = false;  // names differing only in case are one name
  // The file system itself finds a name in any case (a lookup of "A.txt"
  // finds "a.txt"), so a lookup that finds nothing proves that no spelling
  // exists and no folder needs reading. False where case-insensitive rules
  // are laid over a file system that tells case apart (tests on Linux).
  bool lookupFoldsCase = false;
};

// The rules of the platform the program runs on: all false on POSIX, all
// true on Windows.
NameRules PlatformNameRules();

// How folder `dir` holds `element` under case-insensitive rules.
enum class Spelling {
  kMissing,  // no entry of that name in any case
  kExact,    // an entry spelled exactly so
  kOther,    // an entry of that name in another case (in `held`)
};
struct SpellingResult {
  Spelling spelling = Spelling::kMissing;
  std::string held;  // the entry's own spelling when found
  Error err;         // reading the folder failed (ENOENT: it is missing)
};
// Looks `element` up in folder `dir` (a path without a trailing "/"),
// reading the folder through `env` when a lookup alone cannot tell.
SpellingResult HeldSpelling(env::Env& env, const std::string& dir, std::string_view element,
                            const NameRules& rules);

}  // namespace zendry::local
