// The time limits of uploads (Limits, io.h) as people write them: in
// travix's options and in zendry.conf. Also the whole-job time of
// "travix --timeout".
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/resumable/io/io.h"
#include "base/errors/error.h"

namespace zendry::api::resumable::io {

// A duration: a whole number and a unit, "ms", "s", "m" or "h" ("90s",
// "2m", "500ms"); a bare number counts seconds. It must be above zero and
// at most 30 days (a longer one is as good as none, and would overflow a
// deadline). Fails with an error that quotes the text and says what is
// expected.
Error ParseDuration(std::string_view text, std::chrono::milliseconds* out);

// A rate in bytes a second: a whole number, optionally followed by "k",
// "M" or "G" (times 1024, 1024², 1024³; "16k" is 16384). At least 1 byte
// a second and at most 1 TiB a second.
Error ParseRate(std::string_view text, int64_t* out);

// The settings of the limits, in whole seconds and bytes a second (the
// keys "request_timeout", "stall_timeout" and "min_rate" of zendry.conf);
// 0 keeps the default. Applied to `base` (the defaults when it is Limits{}):
//   request_timeout: Limits::requestBase, the time every block request and
//     the join get besides what their size takes at the floor rate;
//   stall_timeout: Limits::stall, no chunk of a file confirmed for this
//     long ends the file's upload;
//   min_rate: Limits::floorRate, the rate below which a file is given up
//     (its blocks must all be sent within stall_timeout + size / min_rate).
struct LimitSettings {
  int64_t requestTimeout = 0;  // seconds
  int64_t stallTimeout = 0;    // seconds
  int64_t minRate = 0;         // bytes a second
};
Limits Apply(const LimitSettings& s, Limits base = Limits{});

}  // namespace zendry::api::resumable::io
