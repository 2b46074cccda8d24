// zendry.conf as the settings dialog reads and saves it, through the file
// layer: read when the dialog opens, read again and edited (confedit.h) on
// OK, saved atomically with mode 0600 (it holds the secret key). A file that
// cannot be used is first kept as a dated copy, then replaced by one made
// from the dialog's values.
//
// Window thread; no state of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/tray/confedit.h"
#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::tray {

// The largest configuration file read; a larger one is refused (EFBIG).
inline constexpr size_t kConfLimit = 1 << 20;

struct ConfRead {
  std::optional<std::string> text;  // nullopt: there is no file
  Error err;                        // any failure other than a missing file
};

// Reads the configuration file `path`. Errors: Info(err, "read", path) with
// the system error (EFBIG for a file above kConfLimit, EISDIR for a folder).
ConfRead ReadConf(env::Env& env, const std::string& path);

struct ConfSaved {
  std::string text;        // the bytes now in the file
  std::string brokenCopy;  // the dated copy of a broken file; empty if none
  Error err;
};

// Saves the dialog's values after OK into the file `path` as it is now: a
// missing file gets confedit::NewFile(edited); a usable one
// confedit::Apply(text, shown, edited); a broken one is first copied to
// confedit::BrokenCopyName(path, stamp) (a free name: "-2", "-3", ... are
// added when taken; written, flushed, mode 0600) and then replaced by
// NewFile(edited). The file is replaced atomically (env::SaveFile, 0600).
// Errors (the file is unchanged after each):
//   Info(err, "read", path)                  the file cannot be read
//   Info(err, "confedit.Apply failed")       the edit would not read back
//   Info(err, "copy", path, copy)            the dated copy cannot be made
//   Info(err, "save", path)                  the save fails
ConfSaved SaveConf(env::Env& env, const std::string& path, const confedit::Fields& shown,
                   const confedit::Fields& edited, std::string_view stamp);

}  // namespace zendry::tray
