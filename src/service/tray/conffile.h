// zendry.conf as the settings dialog reads and saves it, through the file
// layer: read when the dialog opens, read again and edited (confedit.h) on
// OK, saved atomically with mode 0600 (it holds the secret key). A file that
// is a symbolic link (kept with the user's other settings files) is saved
// through the link: the file it names is replaced, the link stays. A file
// that cannot be used is never replaced: the user mends it first.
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
  std::string text;  // the bytes now in the file
  Error err;
};

// Saves the dialog's values after OK into the file `path` as it is now,
// after following the symbolic links at `path` (env::FollowLinks): a
// missing file gets confedit::NewFile(edited); a usable one
// confedit::Apply(text, shown, edited). The file is replaced atomically
// (env::SaveFile, 0600) in its own folder, so a link at `path` keeps
// pointing at it.
//
// A broken file (confedit::Inspect) is refused. Whatever parts of it could
// be guessed at, a guess at where a broken value ends can turn it into
// another valid value (a host, a key), and what cannot be read would be
// lost; so the file stays byte for byte as the user wrote it, and the error
// says where it is broken and how to go on.
// Errors (the file is unchanged after each):
//   Info(err, "read", path)                  the file cannot be read
//   Info(err, "follow", path)                a link at `path` cannot be followed
//   Info(New(BrokenRefusal(..)), "broken", path)  the file is broken
//   Info(err, "confedit.Apply failed")       the edit would not read back
//   Info(err, "save", path)                  the save fails
ConfSaved SaveConf(env::Env& env, const std::string& path, const confedit::Fields& shown,
                   const confedit::Fields& edited);

// The text of the refusal to save over a broken file whose problem is
// `problem` (confedit::View::problem).
std::string BrokenRefusal(const std::string& problem);

}  // namespace zendry::tray
