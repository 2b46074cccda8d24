// The file identity of the local folder storage: a text that stays the same
// when a file is renamed within its file system, so that the sync run can
// recognise a rename.
//
// Form: URL-safe base64 (16 characters) of 12 bytes: the file index's low
// 32 bits, its high 32 bits and the device number folded to 32 bits, each
// little-endian. The index and the device are the ones the walk has already
// read (st_ino, st_dev); no file is opened to read an identity.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::ino {

// Identity of a file by its index and device numbers.
struct Id {
  uint64_t Index = 0;
  uint64_t Device = 0;
};

struct IdResult {
  Id id;
  Error err;
};

// The identity of what `path` names (links followed), read through `env`.
// Errors keep the system code and name the path.
IdResult Stat(env::Env& env, const std::string& path);
// The identity of an open file descriptor.
IdResult Fstat(int fd);

// The 16-character text of `id`.
std::string Encode(const Id& id);

struct InoResult {
  std::string ino;
  Error err;
};

// The identity text of the file at `path` whose walk information is `fi`:
// taken from `fi` when it carries an identity, else read with Stat.
InoResult FileIno(env::Env& env, const std::string& path, const env::FileInfo& fi);

}  // namespace zendry::ino
