// Block uploads that outlive a job. While a large file goes up in blocks,
// the context of each finished block is saved in a small file of the job's
// state folder (beside the change log); a later job uploading the same file
// (same bucket and key, size, modification time and source identity) sends
// only the blocks not yet done and joins them with the saved ones.
//
// One file per object key, named after a hash of bucket and key
// ("up-<40 hex digits>"), replaced atomically through the Env after each
// finished block, removed once the upload is joined. The file is outside
// input to the next job: it is read only up to a size bound, and a file that
// does not parse, belongs to another version of the file, holds a context
// that could not have come from the service, or is older than the service's
// block lifetime is removed and the upload starts afresh.
//
// The state holds block contexts and names only, never a key or token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/resumable/io/io.h"
#include "base/env/env.h"

namespace zendry::vorna {

// How long the service keeps a block that is not used (seconds): saved
// contexts older than this are not tried.
constexpr int64_t kBlockLifetime = 24 * 3600;

// What makes a saved upload belong to a file.
struct UploadId {
  std::string bucket;
  std::string key;    // the object key, prefix included
  int64_t fsize = 0;
  int64_t mtime = 0;  // the source entry's modification time
  std::string ino;    // the source entry's identity (may be empty)
};

// The saved blocks of one upload. BlockDone may be called from several
// threads at once (the upload's workers); the rest from one thread.
class SavedUpload {
 public:
  SavedUpload(env::Env* env, std::string path, UploadId id, std::function<int64_t()> now,
              int64_t lifetime);

  // The blocks an earlier job finished, one record per block (Ctx empty:
  // still to send; otherwise Offset is the block's size), or nullopt when
  // there is nothing usable (no file, or a file that is removed now because
  // it is not usable; the reason is logged).
  std::optional<std::vector<api::resumable::io::BlkputRet>> Load();
  // For PutExtra::Notify: once a block is complete, its context is saved.
  // A save that fails is logged once and the upload goes on (it can then
  // only be resumed from the blocks saved before).
  void BlockDone(int blkIdx, int blkSize, const api::resumable::io::BlkputRet& ret);
  // Removes the saved file (joined, or refused by the service) and forgets
  // the blocks recorded so far.
  void Remove();

  const std::string& path() const { return path_; }

 private:
  int64_t blockCount() const;
  // Whether the saved `text` belongs to this upload and may be tried: then
  // the contexts per block ("" for none) and the time of the first save.
  bool usable(const std::string& text, std::vector<std::string>* ctxs, int64_t* since,
              std::string* why) const;

  env::Env* const env_;
  const std::string path_;
  const UploadId id_;
  const std::function<int64_t()> now_;
  const int64_t lifetime_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::string> ctxs_;  // per block: its context once complete
  int64_t since_ = 0;              // when the first block of these was saved
  bool saveFailed_ = false;
};

// The saved uploads of one state folder. Thread-safe (holds no state but
// its settings).
class ResumeStore {
 public:
  // `dir`: an existing folder. `now`: Unix seconds (null: the system
  // clock). `env` is not owned.
  explicit ResumeStore(std::string dir, env::Env* env = env::Env::Default(),
                       std::function<int64_t()> now = nullptr, int64_t lifetime = kBlockLifetime);

  // The saved state of the upload `id` (nothing is read yet).
  std::unique_ptr<SavedUpload> Open(const UploadId& id) const;
  // The file that holds the state of uploads to bucket:key.
  std::string PathOf(const std::string& bucket, const std::string& key) const;

 private:
  const std::string dir_;
  env::Env* const env_;
  const std::function<int64_t()> now_;
  const int64_t lifetime_;
};

}  // namespace zendry::vorna
