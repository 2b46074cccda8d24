#include "sync/travix/dryrun.h"

#include <cerrno>

#include "base/env/env.h"
#include "base/errors/errors.h"
#include "sync/changelog/changelog.h"
#include "sync/changelog/pending.h"
#include "sync/changelog/v1/v1.h"
#include "sync/dryrun.h"
#include "sync/sync.h"

namespace zendry::travix {
namespace {

bool missing(const changelog::LoadResult& r) { return r.err == Error::Sys(ENOENT); }

ReadBaseResult readFailed(const std::string& name, const Error& err) {
  return {{}, errors::Info(err, "travix.ReadBase: read failed", name)->Detail(err)};
}

}  // namespace

ReadBaseResult ReadBase(std::string_view srcEigen, std::string_view stateDir,
                        std::string_view eigen) {
  const std::string clname = ChangeLogName(stateDir, eigen);
  // Records the next job would confirm read as confirmed.
  env::Env& env = *env::Env::Default();
  const bool pending = changelog::PendingHolds(env, clname, changelog::BootId());
  changelog::LoadResult r = changelog::loadEntries(env, clname, pending);
  if (!r.err) return {std::move(r.base), {}};
  const std::string bak = clname + ".bak";
  changelog::LoadResult rb = changelog::loadEntries(*env::Env::Default(), bak);
  if (!rb.err) return {std::move(rb.base), {}};
  if (missing(r) && missing(rb)) {
    // No log yet: the job would convert the older state file first.
    auto legacy = changelog::v1::loadDataFile(*env::Env::Default(), LegacyLogName(stateDir, eigen));
    if (legacy.err) return {};  // the job ignores a failed conversion too
    // Identities of the source are not read here: a first dry run after the
    // upgrade shows renames of that moment as uploads and deletes.
    return {changelog::v1::ToEntries(legacy.data, {}), {}};
  }
  // A backup that cannot be read fails the job unless it is merely
  // damaged while the log is damaged or missing (then both are set aside).
  if (!missing(rb) && !(rb.damaged && (r.damaged || missing(r)))) return readFailed(bak, rb.err);
  return {};
}

Error DryRunPass(const Config& cfg, proto::Source& src, proto::Destination& dest,
                 proto::EntryList base, const std::function<void(const std::string&)>& out) {
  sync::Config run;
  run.Src = &src;
  run.Dest = &dest;
  run.Base = std::move(base);
  run.Deletable = cfg.Deletable;
  run.MaxDelete = cfg.MaxDelete;
  sync::Preview p = sync::PlanPass(run);
  if (p.err) return p.err;
  for (const std::string& line : sync::DryRunLines(p, src.DisplayBase(), dest.DisplayBase())) {
    out(line);
  }
  return {};
}

}  // namespace zendry::travix
