// The server's object store on disk. Bucket and key are untrusted texts and
// never become part of a path: an object is found by the SHA-256 of
// "<bucket>:<key>" (a bucket holds no ":"), its metadata sits in
// "objects/<hex>.json" (names kept in base64) and its bytes in an immutable
// file "blobs/<random>". Replacing, moving or copying an object rewrites only
// metadata (a copy hard-links the blob), and every metadata file is replaced
// by rename, so readers never see half an object. Every file is written
// through an env::Env; an object's bytes are flushed before the metadata
// that names them is saved (atomically, flushed too), so after a crash an
// object is either whole or absent.
//
// Layout of the data folder:
//   objects/  metadata, one file per object
//   blobs/    object contents
//   blocks/   blocks of resumable uploads in progress (see blocks.h)
//   tmp/      form uploads in progress
//   lock      held (env::Env::LockFile) by the serving process
//
// A Store is safe for concurrent use: one lock orders every change to the
// metadata; data is written to private temporary files outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::vornad {

// The object does not exist.
extern const Error ErrNoSuchObject;
// The object exists and the operation may not replace it.
extern const Error ErrObjectExists;

struct ObjectInfo {
  std::string bucket;
  std::string key;
  std::string hash;       // URL-safe base64 of the SHA-1 of the content
  std::string mime_type;  // "application/octet-stream" when none was given
  std::string customer;   // the upload policy's endUser
  int64_t fsize = 0;
  int64_t put_time = 0;   // 100-nanosecond units since 1970-01-01 UTC
  std::string blob;       // file name under blobs/
};

// A file under tmp/ being filled with an object's content; it is removed
// when destroyed unless a Store took it over. Not safe for concurrent use.
class TempFile {
 public:
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Appends `n` bytes, keeping count, CRC-32 and SHA-1 of what was written.
  // After a failure the file is unusable and every later Write fails.
  [[nodiscard]] Error Write(const char* data, size_t n);
  int64_t size() const { return size_; }
  uint32_t crc32() const { return crc_; }
  // URL-safe base64 of the SHA-1 of everything written; call once, at the end.
  std::string FinishHash();

 private:
  friend class Store;
  TempFile(env::Env* env, std::unique_ptr<env::WritableFile> file, std::string path);
  // Flushes and closes the file, which must then be renamed into place.
  Error Finish();
  struct Sha1;
  env::Env* const env_;
  std::unique_ptr<env::WritableFile> file_;  // null once finished or failed
  std::string path_;                         // empty once taken over
  int64_t size_ = 0;
  uint32_t crc_ = 0;
  std::unique_ptr<Sha1> sha1_;
  std::string hash_;
};

class Store {
 public:
  // Opens the data folder `dir`, creating it and its sub-folders. With
  // `serve`, takes the folder's lock (failing when another server holds it)
  // and clears what interrupted uploads left in tmp/ (blocks/ keeps the
  // blocks of unfinished uploads for their clients). Every file
  // access goes through `env`, which must outlive the store.
  [[nodiscard]] static Error Open(const std::string& dir, bool serve, std::unique_ptr<Store>* out,
                                  env::Env* env = env::Env::Default());
  ~Store();

  [[nodiscard]] Error NewTemp(std::unique_ptr<TempFile>* out);
  // Stores the content of `tmp` as object `info.bucket`/`info.key` with
  // `info.mime_type` and `info.customer`; fills the rest of `*stored`.
  // With `exclusive`, an existing object is kept and ErrObjectExists returned.
  [[nodiscard]] Error Commit(std::unique_ptr<TempFile> tmp, const ObjectInfo& info, bool exclusive,
                             ObjectInfo* stored);

  // ErrNoSuchObject when the object is missing.
  [[nodiscard]] Error Stat(const std::string& bucket, const std::string& key, ObjectInfo* out) const;
  [[nodiscard]] Error Delete(const std::string& bucket, const std::string& key);
  // ErrNoSuchObject when the source is missing, ErrObjectExists when the
  // destination exists (a move or copy never replaces; moving an object onto
  // itself is therefore ErrObjectExists too).
  [[nodiscard]] Error Move(const std::string& sb, const std::string& sk, const std::string& db,
                           const std::string& dk);
  [[nodiscard]] Error Copy(const std::string& sb, const std::string& sk, const std::string& db,
                           const std::string& dk);

  // Every object, or those of one bucket, ordered by bucket and key.
  [[nodiscard]] Error List(const std::optional<std::string>& bucket,
                           std::vector<ObjectInfo>* out) const;
  std::string BlobPath(const ObjectInfo& info) const;
  std::string BlocksDir() const { return dir_ + "/blocks"; }
  env::Env* env() const { return env_; }

 private:
  Store(std::string dir, env::Env* env) : dir_(std::move(dir)), env_(env) {}
  std::string MetaPath(const std::string& bucket, const std::string& key) const;
  Error ReadMeta(const std::string& path, ObjectInfo* out) const;
  // For a move or copy: reads the source object into *obj; ErrNoSuchObject
  // when it is missing, ErrObjectExists when the destination is taken.
  // REQUIRES: mu_ held.
  Error ReadTransferSource(const std::string& sb, const std::string& sk, const std::string& db,
                           const std::string& dk, ObjectInfo* obj) const;
  // Saves the metadata of `info` atomically. `*visible` tells whether the
  // metadata at its path is now `info`'s: true on success, and on a failure
  // that came after the rename (the folder could not be flushed).
  Error WriteMeta(const ObjectInfo& info, bool* visible);
  Error NewBlobName(std::string* out) const;
  // Removes a file whose loss only wastes space (a replaced blob, a blob
  // whose metadata could not be saved); a failure is logged, not returned.
  void RemoveQuietly(const std::string& path) const;

  const std::string dir_;
  env::Env* const env_;
  std::unique_ptr<env::FileLock> lock_;
  std::mutex mu_;  // orders every change of objects/ and blobs/
};

}  // namespace zendry::vornad
