// Random identities: byte strings whose first two bytes come from a
// process-wide counter (so that identities made in one process in quick
// succession differ even if the random source repeated) and whose other
// bytes come from the system's cryptographic random source. The local
// storage uses Gen(12) for a file whose identity cannot be read.
//
// Safe to call from several threads: the counter is atomic.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace zendry::uuid {

struct MakeResult {
  std::string bytes;
  Error err;
};

// `n` bytes: byte 0 and byte 1 are the low and the next 8 bits of the
// counter after incrementing it (its start value is the low 32 bits of the
// Unix time in milliseconds when the process started), bytes 2 to n-1 are
// random. n < 12: bare EINVAL. A failing random source: its error.
MakeResult Make(int n);

struct GenResult {
  std::string text;
  Error err;
};

// URL-safe base64 of Make(n) (16 characters for n = 12).
GenResult Gen(int n);

}  // namespace zendry::uuid
