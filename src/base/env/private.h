// Reading a file that holds secrets (account keys), and telling whether
// anyone but its owner may read it, both on the one open file so that the
// answer belongs to the bytes read and not to a name that could be swapped
// in between.
//
// What "only the owner" means differs by platform: on POSIX no read, write
// or execute bit for the group or others (mode & 077 is 0); on Windows the
// file's access list lets no one read it but its owner, the account running
// this process, the local system and the administrators (a missing access
// list lets everyone in). Either way the text in `exposedBy` names what lets
// others in and how to take it away, never a byte of the content.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"

namespace zendry::env {

struct PrivateFile {
  // The whole content; left empty when `exposedBy` is not.
  std::string content;
  // Empty when the file is its owner's alone; otherwise what lets others
  // read it and the cure, e.g. "mode 644; chmod 600 it first".
  std::string exposedBy;
};

// Opens the regular file `path`, asks who may read it and, when only its
// owner may, reads it whole. The bare system error of opening or reading
// (ENOENT, EISDIR, EINVAL for a kind of file that is not regular), EFBIG
// when it holds more than `maxSize` bytes.
[[nodiscard]] Error ReadPrivateFile(const std::string& path, int64_t maxSize, PrivateFile* out);

}  // namespace zendry::env
