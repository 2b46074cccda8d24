// A job's dry run: what Run would do, found while writing nothing at all:
// not to the destination, and not to the state folder (no change log made,
// converted or compacted, no lock file).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "sync/proto/proto.h"
#include "sync/travix/travix.h"

namespace zendry::travix {

struct ReadBaseResult {
  proto::EntryList base;
  Error err;
};

// The base the job for `eigen` would start from, read the way OpenChangeLog
// and changelog::Open find it: the change log, else its backup, else (no
// log at all) the older-format state file, converted in memory. Logs that
// Open would set aside as damaged give an empty base, as they would for
// the job. Errors: "travix.ReadBase: read failed" with the file's name, for
// an I/O error the job would fail on too. Only reads files.
ReadBaseResult ReadBase(std::string_view srcEigen, std::string_view stateDir,
                        std::string_view eigen);

// Plans the pass of `cfg` on the opened storages from `base` and passes
// each line of sync::DryRunLines to `out`. Returns the listing's chain, or
// none (held-back deletes are shown, not an error: nothing was tried).
Error DryRunPass(const Config& cfg, proto::Source& src, proto::Destination& dest,
                 proto::EntryList base, const std::function<void(const std::string&)>& out);

}  // namespace zendry::travix
