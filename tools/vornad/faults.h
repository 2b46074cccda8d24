// Faults the server can be told to inject, for tests of a client's retries
// and error paths. Requests and block puts are counted from 1 in the order
// the server starts handling them.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace zendry::vornad {

struct Faults {
  uint64_t fail_every = 0;          // answer every Nth request with fail_code
  int fail_code = 503;
  std::set<uint64_t> fail;          // these requests get fail_code, nothing done
  int retry_after = -1;             // seconds sent as "Retry-After" with fail_code
  std::set<uint64_t> reset;         // these requests lose their connection, unanswered
  std::set<uint64_t> bput_701;      // these block puts get 701, nothing stored
  std::set<uint64_t> bad_crc;       // these block puts report a wrong crc32
  std::set<uint64_t> drop;          // these requests lose their reply half-way
  int delay_ms = 0;                 // wait before every reply

  // Parses "N[,N...]" of positive numbers into `out`; false on bad input.
  static bool ParseList(std::string_view text, std::set<uint64_t>* out);
};

}  // namespace zendry::vornad
