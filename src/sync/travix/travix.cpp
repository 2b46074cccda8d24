#include "sync/travix/travix.h"

#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <unordered_map>

#include "base/base64/base64.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/stg.h"
#include "sync/changelog/v1/v1.h"
#include "sync/sync.h"
#include "sync/travix/joblock.h"

namespace zendry::travix {

const Error ErrLogBusy = Error::New("change log is in use by another job");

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

}  // namespace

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
  std::error_code ec;
  if (std::filesystem::status(clname, ec).type() == std::filesystem::file_type::not_found || ec) {
    (void)changelog::v1::Convert(LegacyLogName(stateDir, eigen), clname, false, identityOf);
  }
  log::Info("Processing file:", clname);
  auto opened = changelog::Open(clname);
  return {std::move(opened.logger), std::move(opened.base), opened.err};
}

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
  log::Info("Syncing", srcEigen, "=>", destEigen);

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

  // An older state file takes its identities from the source's listing,
  // read only when there is one to convert.
  std::optional<std::unordered_map<std::string, std::string>> inos;
  auto identityOf = [&](const std::string& key) {
    if (!inos) {
      inos.emplace();
      for (const auto& e : src.ListAll().entries) inos->emplace(e->Key, e->Ino);
    }
    auto it = inos->find(key);
    return it == inos->end() ? std::string() : it->second;
  };
  auto cl = OpenChangeLog(srcEigen, stateDir, eigen, identityOf);
  if (cl.err) return errors::Info(cl.err, "travix.Run: OpenChangeLog failed")->Detail(cl.err);
  closeOnExit<changelog::Logger> clCloser{cl.cl.get()};

  sync::Config run{&src, &dest, std::move(cl.base), cfg.Reporter, cl.cl.get(), cfg.Deletable};
  return sync::Run(run);
}

}  // namespace zendry::travix
