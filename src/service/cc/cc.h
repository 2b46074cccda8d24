// The per-user configuration folder of an application: the user's home
// folder, then "/.", then the application name (for the service: ~/.zendry).
#pragma once

#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::cc {

// "$HOME not found": no environment group names a home folder.
extern const Error ErrHomeNotFound;

struct ConfigDirResult {
  std::string dir;  // the folder path; empty with ErrHomeNotFound
  Error err;
};

// The home folder from the first group of environment variables whose joined
// values are not empty: HOME, then HOMEDRIVE followed by HOMEPATH (Windows
// tries USERPROFILE between the two). Empty when none is set.
std::string HomeDir();

// The configuration folder of `app`: HomeDir() + "/." + app, joined as text
// (separators are not normalised). The folder is created through `env` with
// its missing parents, readable by the owner only (0700: it holds account
// secrets).
// Returns the path together with the creation's error (a system error naming
// the path) or, when no home folder is known, an empty path and
// ErrHomeNotFound. Reads the environment: call it before starting threads
// that change it.
ConfigDirResult GetConfigDir(std::string_view app, env::Env* env = env::Env::Default());

}  // namespace zendry::cc
