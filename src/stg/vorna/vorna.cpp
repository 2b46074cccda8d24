#include "stg/vorna/vorna.h"

#include <algorithm>
#include <cerrno>

#include "api/io/io.h"
#include "api/resumable/io/io.h"
#include "api/rpc/rpc.h"
#include "api/url/url.h"
#include "base/errors/errors.h"
#include "base/log/log.h"

namespace zendry::vorna {

namespace {

constexpr uint32_t kPolicyExpires = 2592000;  // 30 days

// The service stores keys as UTF-8 text: a key that is not would be
// refused, but only after the whole file had been sent, in every job.
Error checkKey(std::string_view key) {
  if (url::ValidUtf8(key)) return {};
  return Error::Sys(EILSEQ, "vorna: the key " + url::Quote(key) +
                                " is not valid UTF-8, which the cloud service cannot store; the file is left out");
}

bool isInvalidCtx(const Error& err) {
  const auto* e = rpc::AsErrorInfo(err);
  return e != nullptr && e->Code == 701;
}

}  // namespace

stg::DestResult OpenDest(std::string_view cfg) {
  auto parsed = Parse(cfg);
  if (parsed.err) {
    return {nullptr, errors::Info(parsed.err, "vorna.OpenConfig: Parse failed")->Detail(parsed.err)};
  }
  const ConfigEx& ex = parsed.cfg;
  auto policy = std::make_shared<rs::PutPolicy>();
  policy->Expires = kPolicyExpires;
  policy->AsyncOps = ex.AsyncOps;
  Config c;
  c.Bucket = ex.Bucket;
  c.KeyPrefix = ex.KeyPrefix;
  c.Policy = std::move(policy);
  c.Mac = std::make_shared<digest::Mac>(digest::Mac{ex.AccessKey, ex.SecretKey});
  c.Threshold = ex.Threshold;
  if (c.Threshold <= 0 || c.Threshold >= kMaxThreshold) c.Threshold = kDefaultThreshold;
  return {std::make_unique<Storage>(std::move(c)), {}};
}

Error vornaError(const Error& err) {
  if (const auto* e = rpc::AsErrorInfo(err)) {
    if (e->Code == 612) return proto::ErrNoSuchEntry;
    if (e->Code == 614) return proto::ErrEntryExists;
  }
  return err;
}

Error Storage::Put(const proto::EntryRef& entry, io::Reader& f, std::string_view mime) {
  const std::string key = cfg_.KeyPrefix + entry->Key;
  if (Error err = checkKey(key)) return err;
  rs::PutPolicy policy = *cfg_.Policy;
  policy.Scope = cfg_.Bucket + ":" + key;
  const std::string token = policy.Token(cfg_.Mac.get());

  auto* at = dynamic_cast<io::ReaderAt*>(&f);
  if (entry->Fsize > cfg_.Threshold && at != nullptr) return putBlocks(entry, key, token, *at, mime);
  api::io::PutExtra extra;
  extra.MimeType = std::string(mime);
  return api::io::Put(nullptr, nullptr, token, key, f, &extra);
}

void Storage::SetStateDir(const std::string& dir) { resume_ = std::make_shared<ResumeStore>(dir); }

Error Storage::putBlocks(const proto::EntryRef& entry, const std::string& key,
                         const std::string& token, io::ReaderAt& f, std::string_view mime) {
  namespace rio = api::resumable::io;
  std::unique_ptr<SavedUpload> saved;
  if (resume_)
    saved = resume_->Open({cfg_.Bucket, key, entry->Fsize, entry->EditTime, entry->Ino.str()});
  rio::PutExtra extra;
  extra.MimeType = std::string(mime);
  if (saved) {
    extra.Progresses = saved->Load(f);
    extra.Notify = [s = saved.get()](int i, int n, const rio::BlkputRet& r) { s->BlockDone(i, n, r); };
  }
  std::vector<bool> fromEarlier;  // blocks an earlier job sent
  if (extra.Progresses) {
    for (const auto& p : *extra.Progresses) fromEarlier.push_back(!p.Ctx.empty());
  }
  Error err = rio::Put(nullptr, nullptr, token, key, f, entry->Fsize, &extra);
  if (!fromEarlier.empty() && isInvalidCtx(err)) {
    // The service dropped the blocks of the earlier job (expired, or it
    // restarted). Those go up again; the blocks this job sent stay, and are
    // saved again in place of the old state.
    log::Warn("vorna: the service no longer holds the blocks sent earlier for",
              url::Quote(key) + "; sending them again");
    saved->Drop(fromEarlier);
    std::vector<rio::BlkputRet>& blocks = *extra.Progresses;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (fromEarlier[i]) blocks[i] = rio::BlkputRet{};
    }
    err = rio::Put(nullptr, nullptr, token, key, f, entry->Fsize, &extra);
  }
  // Joined: the service keeps no block of it. Failed: the blocks stay for
  // the next job.
  if (!err && saved) saved->Remove();
  return err;
}

Error Storage::Delete(std::string_view key) {
  const rs::Client c = rs::New(cfg_.Mac.get());
  return vornaError(c.Delete(nullptr, cfg_.Bucket, cfg_.KeyPrefix + std::string(key)));
}

Error Storage::Move(std::string_view oldKey, std::string_view newKey) {
  if (Error err = checkKey(cfg_.KeyPrefix + std::string(newKey))) return err;
  const rs::Client c = rs::New(cfg_.Mac.get());
  return vornaError(c.Move(nullptr, cfg_.Bucket, cfg_.KeyPrefix + std::string(oldKey), cfg_.Bucket,
                           cfg_.KeyPrefix + std::string(newKey)));
}

std::string Storage::Eigen() {
  // The bucket alone when there is no prefix, the name this destination has
  // always had, so change logs made for it stay found. The prefix is escaped
  // so that no ":" of it can be mistaken for the one after the identity.
  if (cfg_.KeyPrefix.empty()) return cfg_.Bucket;
  return cfg_.Bucket + "?key_prefix=" + url::QueryEscape(cfg_.KeyPrefix);
}

std::string Storage::DisplayBase() { return cfg_.Bucket + ":" + cfg_.KeyPrefix; }

void Register() { stg::RegisterDest("vorna", OpenDest); }

}  // namespace zendry::vorna
