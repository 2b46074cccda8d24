// The cloud bucket storage: a bucket of the cloud object-storage service as
// a Destination. Every file becomes an object whose key is the configured key
// prefix followed by the file's key. Files up to the threshold (1 MiB unless
// the address says otherwise), and streams that cannot be read at arbitrary
// offsets, go up in one form upload; larger files go up in parallel blocks.
// Deletes and renames are single resource-management calls; the service's
// "no such object" (612) and "object exists" (614) become ErrNoSuchEntry and
// ErrEntryExists. There is no source for the scheme "vorna".
//
// Blocks of an upload cut short are kept in the job's state folder (see
// resume.h) when the job gives one (SetStateDir), so the next job sends only
// the blocks not yet done; when the service no longer knows them (701) the
// file goes up afresh.
//
// A Storage is read-only once set up (each Put signs its own copy of the
// policy, each Delete and Move builds its own client), so several threads may
// use it. The secret key stays inside the key pair: Eigen, DisplayBase and
// every error leave it out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth/digest/digest.h"
#include "api/rs/rs.h"
#include "base/errors/error.h"
#include "stg/stg.h"
#include "stg/vorna/address.h"
#include "stg/vorna/resume.h"
#include "sync/proto/proto.h"

namespace zendry::vorna {

constexpr int64_t kDefaultThreshold = 1048576;  // 1 MiB
constexpr int64_t kMaxThreshold = 104857600;    // thresholds from here up fall back to the default

// The opened settings.
struct Config {
  std::string Bucket;
  std::string KeyPrefix;
  std::shared_ptr<const rs::PutPolicy> Policy;  // Expires 30 days, AsyncOps from the address
  std::shared_ptr<const digest::Mac> Mac;
  int64_t Threshold = kDefaultThreshold;  // 1 .. kMaxThreshold-1
};

class Storage final : public proto::Destination {
 public:
  explicit Storage(Config cfg) : cfg_(std::move(cfg)) {}

  // Holds no connection: returns success at once.
  Error Close() override { return {}; }
  // ErrNoSuchEntry when the object is already gone; other service or
  // network errors unchanged.
  Error Delete(std::string_view key) override;
  // Bucket + ":" + KeyPrefix, e.g. "photos:home/".
  std::string DisplayBase() override;
  // Names where the objects land, and so the change log of a job: the
  // bucket name alone when there is no key prefix, else bucket +
  // "?key_prefix=" + the prefix escaped as a form value, e.g.
  // "photos?key_prefix=home%2F". The secret stays out.
  std::string Eigen() override;
  // ErrNoSuchEntry (old key missing) or ErrEntryExists (new key taken);
  // EILSEQ for a new key that is not valid UTF-8; other errors unchanged.
  Error Move(std::string_view oldKey, std::string_view newKey) override;
  // Uploads under KeyPrefix + entry->Key, replacing an existing object.
  // Returns the upload's error unchanged; EILSEQ, before anything is sent,
  // for a key that is not valid UTF-8 (the service stores only UTF-8 keys).
  Error Put(const proto::EntryRef& entry, io::Reader& f, std::string_view mime) override;
  // Read-only state and a shared, locked pool of connections: any number
  // of Puts at once.
  int MaxParallel() const override { return kMaxParallel; }
  static constexpr int kMaxParallel = 64;
  // Keeps the state of block uploads in `dir` (ResumeStore with the
  // defaults). Before the first Put.
  void SetStateDir(const std::string& dir) override;

  const Config& config() const { return cfg_; }

 private:
  Error putBlocks(const proto::EntryRef& entry, const std::string& key, const std::string& token,
                  io::ReaderAt& f, std::string_view mime);

  const Config cfg_;
  std::shared_ptr<const ResumeStore> resume_;  // null: uploads are not kept
};

// Opens a "vorna:" address. Nothing is sent: wrong keys or a missing bucket
// show up at the first operation. A bad address gives
// Info(err, "vorna.OpenConfig: Parse failed")->Detail(err).
stg::DestResult OpenDest(std::string_view cfg);

// 612 -> ErrNoSuchEntry, 614 -> ErrEntryExists; anything else unchanged.
Error vornaError(const Error& err);

// Enters OpenDest under the scheme "vorna" (stg::RegisterBuiltins calls it).
void Register();

}  // namespace zendry::vorna
