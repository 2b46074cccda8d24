// Block uploads that outlive a job. While a large file goes up in blocks,
// the context of each finished block is saved in a small file of the job's
// state folder (beside the change log); a later job uploading the same file
// (same bucket and key, size, modification time and source identity) sends
// only the blocks not yet done and joins them with the saved ones.
//
// Size, time and identity are only a first filter: a file rewritten in place
// can keep all three. So each saved block keeps the CRC-32 of the bytes that
// were sent for it, and a resuming job reads each saved block's range of the
// file again and sends every block whose bytes are no longer those again.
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
#include "base/io/io.h"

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
  // it is not usable; the reason is logged). Each saved block's range of `f`
  // (the file as it is now) is read again: a block whose bytes differ from
  // those sent, or cannot be read, is left out (to be sent again).
  std::optional<std::vector<api::resumable::io::BlkputRet>> Load(io::ReaderAt& f);
  // For PutExtra::Notify, after each chunk the service confirmed: the CRC of
  // the block's bytes is carried on chunk by chunk, and once the block is
  // complete its context and CRC are saved. A save that fails is logged once
  // and the upload goes on (it can then only be resumed from the blocks
  // saved before).
  void BlockDone(int blkIdx, int blkSize, const api::resumable::io::BlkputRet& ret);
  // Removes the saved file (joined, or refused by the service) and forgets
  // the blocks recorded so far.
  void Remove();
  // Forgets the blocks marked in `blocks` (the service no longer holds
  // them) and saves the others, or removes the file when none is left.
  void Drop(const std::vector<bool>& blocks);

  const std::string& path() const { return path_; }

 private:
  int64_t blockCount() const;
  // Whether the saved `text` belongs to this upload and may be tried: then
  // the contexts per block ("" for none) and the time of the first save.
  bool usable(const std::string& text, std::vector<std::string>* ctxs,
              std::vector<uint32_t>* crcs, int64_t* since, std::string* why) const;
  // Whether block i of `f` still holds the bytes whose CRC-32 is `crc`.
  bool sameBytes(io::ReaderAt& f, int64_t i, uint32_t crc) const;
  // Writes the state; wants mu_ held.
  void saveLocked();

  env::Env* const env_;
  const std::string path_;
  const UploadId id_;
  const std::function<int64_t()> now_;
  const int64_t lifetime_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::string> ctxs_;  // per block: its context once complete
  // Per block: CRC-32 of its first `sent` bytes as the service confirmed
  // them (a block restarted from its first chunk starts again).
  struct Sum {
    uint32_t crc = 0;
    uint32_t sent = 0;
  };
  std::vector<Sum> sums_;
  int64_t since_ = 0;              // when the first block of these was saved
  int64_t firstSave_ = 0;          // when this object first saved a block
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
