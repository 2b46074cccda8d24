#include "sync/travix/travix.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/base64/base64.h"
#include "base/env/env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/stg.h"
#include "sync/changelog/pending.h"
#include "sync/changelog/v1/v1.h"
#include "sync/sync.h"
#include "sync/travix/dryrun.h"
#include "sync/travix/joblock.h"

namespace zendry::travix {

const Error ErrLogBusy = Error::New("change log is in use by another job");
const Error ErrOverlap = Error::New("source and destination overlap");

namespace {

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Calls Close() of a storage on every way out of the scope.
template <typename T>
struct closeOnExit {
  T* p;
  ~closeOnExit() {
    if (p) (void)p->Close();
  }
};

std::string shown(std::string_view text) { return log::Quote(text, log::QuoteMarks::kNone); }

struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const std::string& path) {
  env::FileInfo info;
  if (env::Env::Default()->Stat(path, &info)) return std::nullopt;
  return FileId{info.dev, info.ino};
}

// The identities of the folder at `path` (or, when it is not there yet, of
// the nearest folder above it that is) and of every folder above that one,
// nearest first, up to "/". Going up through ".." rather than by cutting the
// spelling climbs where the folder really is: a link in the path leads to
// its target's parents, not to the link's. `missing` is set when `path`
// itself was not there.
std::vector<FileId> realChain(std::string_view path, bool* missing) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  *missing = false;
  std::optional<FileId> id = idOf(p);
  while (!id && p != "/") {
    *missing = true;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    p = slash == 0 ? "/" : p.substr(0, slash);
    id = idOf(p);
  }
  std::vector<FileId> out;
  // Bounded: a path of PATH_MAX bytes holds fewer folders than this.
  for (int depth = 0; id && depth < 4096; ++depth) {
    if (!out.empty() && out.back() == *id) break;  // "/.." is "/"
    out.push_back(*id);
    p += p == "/" ? ".." : "/..";
    id = idOf(p);
  }
  return out;
}

// The local folders of a storage: its own, or those of a fan-out's
// destinations.
template <typename T>
std::string localRootOf(T& s) {
  return s.LocalRoot();
}

std::vector<std::string> localRoots(proto::Destination& dest) {
  std::vector<std::string> roots;
  if (auto* m = dynamic_cast<stg::Multi*>(&dest)) {
    for (const auto& d : m->dests()) {
      if (std::string r = localRootOf(*d); !r.empty()) roots.push_back(r);
    }
  } else if (std::string r = localRootOf(dest); !r.empty()) {
    roots.push_back(r);
  }
  return roots;
}

// The source as a pass sees it when the job makes the listing itself
// (Config::List); everything else is the opened source's.
class listedSource final : public proto::Source {
 public:
  listedSource(proto::Source& src, const Config& cfg, const proto::EntryList& base)
      : src_(src), cfg_(cfg), base_(base) {}
  Error Close() override { return {}; }  // the job closes the source itself
  std::string DisplayBase() override { return src_.DisplayBase(); }
  std::string Eigen() override { return src_.Eigen(); }
  int Features() override { return src_.Features(); }
  proto::ListResult ListAll() override { return cfg_.List(src_, base_); }
  proto::OpenResult Open(std::string_view key) override { return src_.Open(key); }
  std::string LocalRoot() override { return src_.LocalRoot(); }

 private:
  proto::Source& src_;
  const Config& cfg_;
  const proto::EntryList& base_;
};

}  // namespace

Error CheckOverlap(std::string_view srcRoot, std::string_view destRoot) {
  const auto srcId = idOf(std::string(srcRoot));
  if (!srcId) return {};
  auto refuse = [&](const char* what) {
    return errors::Info(ErrOverlap, std::string(what) + " " + shown(srcRoot) + " => " +
                                        shown(destRoot));
  };
  bool destMissing = false;
  const std::vector<FileId> dests = realChain(destRoot, &destMissing);
  for (size_t i = 0; i < dests.size(); ++i) {
    if (dests[i] == *srcId) {
      return refuse(i == 0 && !destMissing ? "source and destination are the same folder:"
                                           : "the destination is inside the source:");
    }
  }
  if (destMissing || dests.empty()) return {};
  bool srcMissing = false;
  const std::vector<FileId> srcs = realChain(srcRoot, &srcMissing);
  for (size_t i = 1; i < srcs.size(); ++i) {
    if (srcs[i] == dests[0]) return refuse("the source is inside the destination:");
  }
  return {};
}

std::string ChangeLogName(std::string_view stateDir, std::string_view eigen) {
  return std::string(stateDir) + base64::UrlEncode("20" + md5(eigen)) + ".log";
}

std::string LegacyLogName(std::string_view stateDir, std::string_view eigen) {
  return std::string(stateDir) + base64::UrlEncode(md5(eigen)) + ".log";
}

OpenChangeLogResult OpenChangeLog(std::string_view srcEigen, std::string_view stateDir,
                                  std::string_view eigen,
                                  const changelog::v1::IdentityFn& identityOf) {
  const std::string clname = ChangeLogName(stateDir, eigen);
  env::FileInfo info;
  if (env::Env::Default()->Stat(clname, &info)) {
    (void)changelog::v1::Convert(LegacyLogName(stateDir, eigen), clname, false, identityOf);
  }
  log::Info("Processing file:", shown(clname));
  auto opened = changelog::Open(clname);
  return {std::move(opened.logger), std::move(opened.base), opened.err, opened.records};
}

namespace {

// The pair's change log as a job opened it, and the base it holds (empty
// when a kept base stands for the log).
struct jobLog {
  std::unique_ptr<changelog::Logger> logger;  // null on failure
  proto::EntryList base;
  Error err;
};

// Confirms what the last job left unconfirmed, then opens the change log
// `clname` of the pair: through the kept base when the job has one.
jobLog openLog(const Config& cfg, proto::Source& src, proto::Destination& dest,
               const std::string& stateDir, const std::string& srcEigen, const std::string& eigen,
               const std::string& clname, const std::string& bootId) {
  // An older state file takes its identities from the source's listing,
  // read only when there is one to convert.
  std::optional<std::unordered_map<std::string, std::string>> inos;
  auto identityOf = [&](const std::string& key) {
    if (!inos) {
      inos.emplace();
      for (const auto& e : src.ListAll().entries) inos->emplace(e->Key, e->Ino.str());
    }
    auto it = inos->find(key);
    return it == inos->end() ? std::string() : it->second;
  };
  jobLog out;
  changelog::Kept* const kept = cfg.Kept;
  // The last job may have left its last records for this one to confirm.
  auto pending = changelog::ConfirmPending(*env::Env::Default(), clname, bootId,
                                           [&dest] { return dest.Flush(); });
  if (pending.err) {
    errors::Info(pending.err, "travix.Run: the last job's records stay unconfirmed")
        ->Detail(pending.err)
        ->Warn();
  }
  if (kept) {
    auto opened = changelog::OpenKept(clname, *kept, *env::Env::Default(), [&] {
      auto cl = OpenChangeLog(srcEigen, stateDir, eigen, identityOf);
      return changelog::OpenResult{std::move(cl.cl), std::move(cl.base), cl.err, cl.records};
    });
    if (opened.err) {
      out.err = errors::Info(opened.err, "travix.Run: OpenChangeLog failed")->Detail(opened.err);
      return out;
    }
    out.logger = std::move(opened.logger);
  } else {
    auto cl = OpenChangeLog(srcEigen, stateDir, eigen, identityOf);
    if (cl.err) {
      out.err = errors::Info(cl.err, "travix.Run: OpenChangeLog failed")->Detail(cl.err);
      return out;
    }
    out.logger = std::move(cl.cl);
    out.base = std::move(cl.base);
  }
  return out;
}

// Runs the job's pass over the opened log and, after it, leaves the log
// as the next job expects it: its last records noted for confirmation, or
// the kept base sealed (or forgotten when the pass failed).
Error runPass(const Config& cfg, proto::Source& src, proto::Destination& dest,
              changelog::Logger& logger, proto::EntryList base, const std::string& clname,
              const std::string& bootId) {
  changelog::Kept* const kept = cfg.Kept;
  sync::Config run;
  run.Src = &src;
  run.Dest = &dest;
  run.Base = std::move(base);
  listedSource listed(src, cfg, run.Base);
  if (cfg.List && !kept) run.Src = &listed;
  run.Reporter = cfg.Reporter;
  run.ChangeLog = &logger;
  run.Deletable = cfg.Deletable;
  run.MaxDelete = cfg.MaxDelete;
  run.Progress = cfg.Progress;
  run.Stop = cfg.Stop;
  run.Transfers = std::clamp(cfg.Transfers, 1, kMaxTransfers);
  if (!kept) {
    run.DeferLastFlush = cfg.DeferLastFlush;
    const Error err = sync::Run(run);
    if (run.DeferLastFlush && logger.Unconfirmed()) {
      (void)logger.Close();
      if (Error nerr = changelog::NotePending(*env::Env::Default(), clname, bootId)) {
        log::Debug("travix: the last records stay unconfirmed:", nerr.Text());
      }
    }
    return err;
  }

  changelog::KeptLog keptLog(logger, *kept);
  run.ChangeLog = &keptLog;
  if (cfg.ListPart) {
    run.ListPart = [&] { return cfg.ListPart(src, *kept); };
  } else {
    run.Base = kept->Entries();
  }
  const Error err = sync::Run(run);
  // The kept base stands for the log only when every record of the job was
  // written and confirmed.
  (void)logger.Close();
  if (err) {
    kept->Forget();
  } else {
    kept->Seal(*env::Env::Default(), clname);
    // At the end of this job rather than at the start of the next, which
    // may be carrying a change the user waits for.
    if (Error cerr = kept->CompactIfDue(*env::Env::Default(), clname)) {
      errors::Info(cerr, "travix.Run: compaction failed")->Detail(cerr)->Warn();
    }
  }
  return err;
}

}  // namespace

Error Run(const Config& cfg) {
  auto srcOpened = stg::OpenSource(cfg.SyncSrc);
  if (srcOpened.err) {
    return errors::Info(srcOpened.err, "travix.Run: OpenSource failed")->Detail(srcOpened.err);
  }
  proto::Source& src = *srcOpened.src;
  closeOnExit<proto::Source> srcCloser{&src};

  auto destOpened = stg::OpenMultiDest(cfg.SyncDest);
  if (destOpened.err) {
    return errors::Info(destOpened.err, "travix.Run: OpenDest failed")->Detail(destOpened.err);
  }
  proto::Destination& dest = *destOpened.dest;
  closeOnExit<proto::Destination> destCloser{&dest};

  const std::string stateDir = cfg.StateRootDir + "/";
  const std::string srcEigen = src.Eigen();
  const std::string destEigen = dest.Eigen();
  const std::string eigen = destEigen + ":" + srcEigen;
  log::Info("Syncing", shown(srcEigen), "=>", shown(destEigen));

  // Before the change log is made or anything written.
  if (const std::string srcRoot = localRootOf(src); !srcRoot.empty()) {
    for (const std::string& destRoot : localRoots(dest)) {
      if (Error err = CheckOverlap(srcRoot, destRoot)) {
        const std::string why = err.As<errors::ErrorInfo>()->Cmd[0].String();
        return errors::Info(err, "travix.Run: refused: " + why)->Detail(err);
      }
    }
  }

  if (cfg.DryRun) {
    auto read = ReadBase(srcEigen, stateDir, eigen);
    if (read.err) return read.err;
    return DryRunPass(cfg, src, dest, std::move(read.base), cfg.DryRun);
  }

  // Held until the change log is closed: no other job of this pair may
  // compact or append to the log meanwhile.
  const std::string lockName = ChangeLogName(stateDir, eigen) + ".lock";
  auto locked = TryLock(lockName);
  if (locked.busy) {
    return errors::Info(ErrLogBusy, "travix.Run: lock failed", lockName)->Detail(locked.err);
  }
  if (locked.err) {
    return errors::Info(locked.err, "travix.Run: lock failed", lockName)->Detail(locked.err);
  }

  const std::string clname = ChangeLogName(stateDir, eigen);
  const std::string bootId = changelog::BootId();
  jobLog opened = openLog(cfg, src, dest, stateDir, srcEigen, eigen, clname, bootId);
  if (opened.err) return opened.err;
  closeOnExit<changelog::Logger> clCloser{opened.logger.get()};
  // Not for a dry run, which keeps nothing: from here on the destination
  // may keep state (an upload cut short) beside the change log.
  dest.SetStateDir(cfg.StateRootDir);
  return runPass(cfg, src, dest, *opened.logger, std::move(opened.base), clname, bootId);
}

}  // namespace zendry::travix
