// Conversion of the older per-pair state file (the data file) into a change
// log, so that a job that finds no change log for its pair starts from what
// was recorded before instead of uploading everything again.
//
// Data file: one record per line, "<edit time> <size> <key>", the key being
// everything after the second space (spaces included, not escaped); lines
// starting with "#domains " are skipped; a later line for a key replaces an
// earlier one.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors/error.h"
#include "sync/proto/proto.h"

namespace zendry::changelog::v1 {

// One loaded record.
struct item {
  int64_t editTime = 0;
  int64_t fsize = 0;
};
using Data = std::unordered_map<std::string, item>;

// Loads `v1name` and appends one put record per key to the change log
// `clname` (created when missing). `srcEigen` is the source folder's path
// without its final "/": each file's identity is read from srcEigen/key,
// and a random identity stands in for a file that cannot be read. With
// `fdelete` the data file is removed after a successful conversion.
// Returns loadDataFile's error (nothing is written) or saveChangeLog's.
Error Convert(std::string_view srcEigen, const std::string& v1name, const std::string& clname,
              bool fdelete);

struct LoadResult {
  Data data;
  Error err;
};
// Errors: "loadDataFile failed:" (the file cannot be opened or read, or a
// line is 2048 bytes or longer), "loadDataFile failed: no editTime or fsize"
// (bare EINVAL root), "loadDataFile failed: invalid editTime", "loadDataFile
// failed: invalid fsize".
LoadResult loadDataFile(const std::string& dataFile);

// The entries of `data`, each with the identity of srcEigen/key (a random
// one for a file that cannot be read). Reads the source only.
proto::EntryList ToEntries(std::string_view srcEigen, const Data& data);

// Appends the records of `data` to the change log `clname`. Error:
// "Convert: changelog.Open failed".
Error saveChangeLog(std::string_view srcEigen, const std::string& clname, const Data& data);

}  // namespace zendry::changelog::v1
