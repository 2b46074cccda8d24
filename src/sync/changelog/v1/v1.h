// Conversion of the older per-pair state file (the data file) into a change
// log, so that a job that finds no change log for its pair starts from what
// was recorded before instead of uploading everything again.
//
// Data file: one record per line, "<edit time> <size> <key>", the key being
// everything after the second space (spaces included, not escaped); lines
// starting with "#domains " are skipped; a later line for a key replaces an
// earlier one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "sync/proto/proto.h"

namespace zendry::changelog::v1 {

// One loaded record.
struct item {
  int64_t editTime = 0;
  int64_t fsize = 0;
};
using Data = std::unordered_map<std::string, item>;

// The identity the source's listing gives the file under `key`, or "" when
// there is none (the file is gone, or the source has no identities). The
// job driver supplies it, so this module needs no storage back end.
using IdentityFn = std::function<std::string(const std::string& key)>;

// Loads `v1name` and appends one put record per key to the change log
// `clname` (created when missing). Each record takes its identity from
// `identityOf`; a file without one (or every file, when `identityOf` is
// empty) gets a fresh random identity of the same 16-character form, so the
// next run sees it as a file it does not know. With `fdelete` the data file
// is removed after a successful conversion. Returns loadDataFile's error
// (nothing is written) or saveChangeLog's. All file access goes through
// `env`.
Error Convert(const std::string& v1name, const std::string& clname, bool fdelete,
              const IdentityFn& identityOf = {}, env::Env* env = env::Env::Default());

struct LoadResult {
  Data data;
  Error err;
};
// Errors: "loadDataFile failed:" (the file cannot be opened or read, or a
// line is 2048 bytes or longer), "loadDataFile failed: no editTime or fsize"
// (bare EINVAL root), "loadDataFile failed: invalid editTime", "loadDataFile
// failed: invalid fsize".
LoadResult loadDataFile(env::Env& env, const std::string& dataFile);

// The entries of `data`, each with the identity `identityOf` gives for its
// key (a random one when it gives none or is empty). Reads nothing.
proto::EntryList ToEntries(const Data& data, const IdentityFn& identityOf);

// Appends the records of `data` to the change log `clname`. Errors:
// "Convert: changelog.Open failed", "Convert: changelog.Put failed" (the
// records before it are kept; the next job starts from them).
Error saveChangeLog(env::Env& env, const std::string& clname, const Data& data,
                    const IdentityFn& identityOf);

}  // namespace zendry::changelog::v1
