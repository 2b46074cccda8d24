/*
 * Keeps objects as files in a data folder: contents in blobs/ under random hex names, JSON
 * metadata in objects/ named by a SHA-256 of bucket and key. An upload streams into a TempFile in
 * tmp/, which keeps a running size, CRC32 and SHA-1. Commit flushes it, renames it into blobs/,
 * flushes that folder and then saves the metadata, so bytes are on disk before anything names
 * them. Commit, Delete, Move and Copy hold mu_; Stat and List read without it.
 */
#include "vornad/store.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "vornad/util.h"

namespace zendry::vornad {

const Error ErrNoSuchObject = Error::New("no such file or directory");
const Error ErrObjectExists = Error::New("file exists");

namespace {

// Metadata files are small; anything larger is not ours.
constexpr size_t kMaxMetaBytes = 1 << 20;

// `err` (a bare system error from the Env) with the step and path in front.
Error Step(const Error& err, const std::string& what) {
  // A system error keeps its errno, with the step as its text; any other error becomes plain text
  // with the step in front.
  if (err.Code() != 0) return Error::Sys(err.Code(), what);
  return Error::New(what + ": " + err.Text());
}

// Removes the files of a flat folder whose names end in `suffix` (all for
// ""); what cannot be removed stays.
void ClearDir(env::Env& env, const std::string& dir, std::string_view suffix = "") {
  std::vector<env::DirChild> children;
  if (env.GetChildren(dir, false, &children)) return;
  for (const env::DirChild& c : children) {
    if (c.name.ends_with(suffix)) (void)env.RemoveFile(dir + "/" + c.name);
  }
}

std::string Decode(const nlohmann::json& j, const char* name) {
  std::string out;
  const auto it = j.find(name);
  // A missing, non-string or undecodable field gives an empty string, which ReadMeta counts as
  // damage when it is the bucket.
  if (it == j.end() || !it->is_string() || !base64::UrlDecode(it->get<std::string>(), &out)) {
    return "";
  }
  return out;
}

}  // namespace

struct TempFile::Sha1 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha1() { EVP_MD_CTX_free(ctx); }
};

// The CRC starts at zlib's initial value and the SHA-1 is initialised here, so both cover exactly
// the bytes Write accepts.
TempFile::TempFile(env::Env* env, std::unique_ptr<env::WritableFile> file, std::string path)
    : env_(env),
      file_(std::move(file)),
      path_(std::move(path)),
      crc_(::crc32(0, nullptr, 0)),
      sha1_(std::make_unique<Sha1>()) {
  EVP_DigestInit_ex(sha1_->ctx, EVP_sha1(), nullptr);
}

TempFile::~TempFile() {
  file_.reset();  // closes an unfinished file before its name goes
  // An empty path_ means Commit has renamed the file into blobs/; any other temporary is deleted.
  if (!path_.empty()) (void)env_->RemoveFile(path_);
}

Error TempFile::Write(const char* data, size_t n) {
  // After a failed Write or a Finish the file is gone, so every later call reports EBADF.
  if (!file_) return Error::Sys(EBADF, "write " + path_);
  if (Error err = file_->Write(std::string_view(data, n))) {
    file_.reset();  // part of the data may be in the file: nothing may follow it
    return Step(err, "write " + path_);
  }
  // Size and checksums advance only after a successful write, so failed bytes are never counted.
  crc_ = static_cast<uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n));
  EVP_DigestUpdate(sha1_->ctx, data, n);
  size_ += static_cast<int64_t>(n);
  return {};
}

Error TempFile::Finish() {
  if (!file_) return Error::Sys(EBADF, "close " + path_);
  Error err = file_->Sync();
  const Error close_err = file_->Close();
  file_.reset();
  // Close runs even when Sync failed, so the handle is released; the Sync error wins, and a Close
  // error is reported only if Sync succeeded.
  if (!err) err = close_err;
  return err ? Step(err, "flush " + path_) : Error();
}

std::string TempFile::FinishHash() {
  // The digest is finalised once; the first result is cached and returned on every later call.
  if (hash_.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha1_->ctx, md, &len);
    hash_ = base64::UrlEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }
  return hash_;
}

Error Store::Open(const std::string& dir, bool serve, std::unique_ptr<Store>* out, env::Env* env) {
  std::unique_ptr<Store> s(new Store(dir, env));
  for (const char* sub : {"/objects", "/blobs", "/blocks", "/tmp"}) {
    if (Error err = env->MkdirAll(dir + sub, 0700)) return Step(err, "mkdir " + dir + sub);
  }
  if (serve) {
    const std::string lock = dir + "/lock";
    if (Error err = env->LockFile(lock, &s->lock_)) {
      // EWOULDBLOCK means another process holds the lock.
      if (err == Error::Sys(EWOULDBLOCK)) {
        return Error::New("the data folder " + dir + " is in use by another vornad");
      }
      return Step(err, "lock " + lock);
    }
    // Temporaries are cleared only once the lock is held, so the files of a server still using the
    // folder are left alone.
    ClearDir(*env, dir + "/tmp");
    // Blocks of unfinished uploads stay for their clients (blocks.h).
    // Metadata saves cut short by a crash (env::SaveFile's temporary files).
    ClearDir(*env, dir + "/objects", ".tmp");
  }
  *out = std::move(s);
  return {};
}

Store::~Store() = default;

Error Store::NewTemp(std::unique_ptr<TempFile>* out) {
  // With kExclusive, a name that already exists makes creation fail instead of reusing that file.
  const std::string path = dir_ + "/tmp/" + RandomHex(16);
  std::unique_ptr<env::WritableFile> file;
  if (Error err = env_->NewWritableFile(path, env::OpenMode::kExclusive, 0600, &file)) {
    return Step(err, "create " + path);
  }
  out->reset(new TempFile(env_, std::move(file), path));
  return {};
}

void Store::RemoveQuietly(const std::string& path) const {
  // A file already gone is no error; other failures are only logged, and the file stays.
  if (Error err = env_->RemoveFile(path); err && err != Error::Sys(ENOENT)) {
    std::fprintf(stderr, "vornad: cannot remove %s: %s\n", path.c_str(), err.Text().c_str());
  }
}

std::string Store::MetaPath(const std::string& bucket, const std::string& key) const {
  // Whatever bytes the key holds, the name is 64 hex characters plus ".json", 69 in all, which
  // List checks.
  return dir_ + "/objects/" + Sha256Hex(bucket + ":" + key) + ".json";
}

std::string Store::BlobPath(const ObjectInfo& info) const { return dir_ + "/blobs/" + info.blob; }

Error Store::NewBlobName(std::string* out) const {
  *out = RandomHex(16);
  return {};
}

Error Store::ReadMeta(const std::string& path, ObjectInfo* out) const {
  std::string text;
  // A missing file becomes ErrNoSuchObject, so callers can tell absence from failure.
  if (Error err = env::ReadFile(*env_, path, kMaxMetaBytes, &text)) {
    return err == Error::Sys(ENOENT) ? ErrNoSuchObject : Step(err, "read " + path);
  }
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Error::New("damaged metadata " + path);
  ObjectInfo info;
  info.bucket = Decode(j, "bucket");
  info.key = Decode(j, "key");
  info.hash = j.value("hash", "");
  info.mime_type = Decode(j, "mimeType");
  info.customer = Decode(j, "customer");
  info.fsize = j.value("fsize", int64_t{0});
  info.put_time = j.value("putTime", int64_t{0});
  info.blob = j.value("blob", "");
  // Bucket and blob must be present and blob only lowercase hex, since BlobPath joins it into a
  // path; an empty key passes.
  if (info.bucket.empty() || info.blob.empty() ||
      info.blob.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error::New("damaged metadata " + path);
  }
  *out = std::move(info);
  return {};
}

Error Store::WriteMeta(const ObjectInfo& info, bool* visible) {
  *visible = false;
  // Bucket, key, MIME type and customer are base64url-encoded so that any bytes survive JSON.
  const nlohmann::json j = {
      {"bucket", base64::UrlEncode(info.bucket)}, {"key", base64::UrlEncode(info.key)},
      {"hash", info.hash},                        {"mimeType", base64::UrlEncode(info.mime_type)},
      {"customer", base64::UrlEncode(info.customer)},
      {"fsize", info.fsize},                      {"putTime", info.put_time},
      {"blob", info.blob}};
  const std::string path = MetaPath(info.bucket, info.key);
  Error err = env::SaveFile(*env_, path, j.dump(), 0600);
  if (!err) {
    *visible = true;
    return {};
  }
  // A save that failed after its rename (flushing the folder) has put the
  // new metadata in place all the same.
  ObjectInfo now;
  *visible = !ReadMeta(path, &now) && now.blob == info.blob && now.bucket == info.bucket &&
             now.key == info.key;
  return Step(err, "save " + path);
}

Error Store::Commit(std::unique_ptr<TempFile> tmp, const ObjectInfo& info, bool exclusive,
                    ObjectInfo* stored) {
  ObjectInfo obj = info;
  obj.fsize = tmp->size();
  obj.hash = tmp->FinishHash();
  if (obj.mime_type.empty()) obj.mime_type = "application/octet-stream";
  // The bytes are on disk before any metadata names them.
  if (Error err = tmp->Finish()) return err;
  // The lock is taken after the slow flush and covers the existence check, the rename and the
  // metadata save, so two commits of one key do not interleave.
  std::lock_guard lock(mu_);
  ObjectInfo old;
  Error err = ReadMeta(MetaPath(obj.bucket, obj.key), &old);
  const bool existed = !err;
  if (err && err != ErrNoSuchObject) return err;
  // The tmp destructor removes the refused upload's temporary.
  if (existed && exclusive) return ErrObjectExists;
  if (Error e = NewBlobName(&obj.blob)) return e;
  const std::string blob = BlobPath(obj);
  if (Error rename_err = env_->Rename(tmp->path_, blob)) return Step(rename_err, "rename " + blob);
  // Clearing path_ keeps the destructor from deleting what is now the blob.
  tmp->path_.clear();
  obj.put_time = NowHundredNanos();
  Error e = env_->SyncDir(dir_ + "/blobs");
  if (e) e = Step(e, "flush " + dir_ + "/blobs");
  bool visible = false;
  if (!e) e = WriteMeta(obj, &visible);
  // Metadata that never took effect leaves the new blob unnamed, so it is removed and the old
  // object stays whole.
  if (!visible) {
    RemoveQuietly(blob);
    return e;
  }
  // The new object is in place (even when it could not be flushed): the
  // old bytes are no longer named by anything.
  if (existed && old.blob != obj.blob) RemoveQuietly(BlobPath(old));
  // A flush error after the metadata took effect is still returned, with the old blob already
  // removed and stored left unset.
  if (e) return e;
  if (stored != nullptr) *stored = obj;
  return {};
}

Error Store::Stat(const std::string& bucket, const std::string& key, ObjectInfo* out) const {
  return ReadMeta(MetaPath(bucket, key), out);
}

Error Store::Delete(const std::string& bucket, const std::string& key) {
  std::lock_guard lock(mu_);
  ObjectInfo old;
  const std::string meta = MetaPath(bucket, key);
  if (Error err = ReadMeta(meta, &old)) return err;
  if (Error err = env_->RemoveFile(meta)) return Step(err, "remove " + meta);
  // The blob goes only after its metadata is removed; failure here is only logged.
  RemoveQuietly(BlobPath(old));
  if (Error err = env_->SyncDir(dir_ + "/objects")) return Step(err, "flush " + dir_ + "/objects");
  return {};
}

Error Store::ReadTransferSource(const std::string& sb, const std::string& sk,
                                const std::string& db, const std::string& dk,
                                ObjectInfo* obj) const {
  // ErrObjectExists when the destination is taken, so Move and Copy never overwrite.
  if (Error err = ReadMeta(MetaPath(sb, sk), obj)) return err;
  ObjectInfo dest;
  Error err = ReadMeta(MetaPath(db, dk), &dest);
  if (!err) return ErrObjectExists;
  if (err != ErrNoSuchObject) return err;
  return {};
}

Error Store::Move(const std::string& sb, const std::string& sk, const std::string& db,
                  const std::string& dk) {
  std::lock_guard lock(mu_);
  ObjectInfo obj;
  if (Error err = ReadTransferSource(sb, sk, db, dk, &obj)) return err;
  obj.bucket = db;
  obj.key = dk;
  bool visible = false;
  const Error e = WriteMeta(obj, &visible);
  if (!visible) return e;
  // Once the new name is in place the old one goes, or two objects would
  // share one blob.
  const std::string old = MetaPath(sb, sk);
  if (Error err = env_->RemoveFile(old)) return Step(err, "remove " + old);
  // An error from a save that still took effect is returned only after the old name is gone.
  if (e) return e;
  if (Error err = env_->SyncDir(dir_ + "/objects")) return Step(err, "flush " + dir_ + "/objects");
  return {};
}

Error Store::Copy(const std::string& sb, const std::string& sk, const std::string& db,
                  const std::string& dk) {
  std::lock_guard lock(mu_);
  ObjectInfo obj;
  if (Error err = ReadTransferSource(sb, sk, db, dk, &obj)) return err;
  const std::string from = BlobPath(obj);
  if (Error e = NewBlobName(&obj.blob)) return e;
  const std::string to = BlobPath(obj);
  // Blobs are never changed in place, so the copy may share the bytes.
  if (Error err = env_->LinkFile(from, to)) return Step(err, "link " + to);
  obj.bucket = db;
  obj.key = dk;
  obj.put_time = NowHundredNanos();
  Error e = env_->SyncDir(dir_ + "/blobs");
  if (e) e = Step(e, "flush " + dir_ + "/blobs");
  bool visible = false;
  if (!e) e = WriteMeta(obj, &visible);
  // The source is untouched, so only the new link is undone when its metadata did not take.
  if (!visible) RemoveQuietly(to);
  return e;
}

Error Store::List(const std::optional<std::string>& bucket, std::vector<ObjectInfo>* out) const {
  out->clear();
  const std::string dir = dir_ + "/objects";
  std::vector<env::DirChild> children;
  if (Error err = env_->GetChildren(dir, false, &children)) return Step(err, "list " + dir);
  Error err;
  for (const env::DirChild& child : children) {
    const std::string& name = child.name;
    // Skips other names, such as SaveFile's ".tmp" leftovers.
    if (name.size() != 69 || name.substr(64) != ".json") continue;
    ObjectInfo info;
    Error r = ReadMeta(dir + "/" + name, &info);
    if (r == ErrNoSuchObject) continue;  // removed while listing
    if (r) {
      err = r;
      // A damaged or unreadable file stops the listing; what was gathered is still sorted and
      // returned with the error.
      break;
    }
    if (!bucket || *bucket == info.bucket) out->push_back(std::move(info));
  }
  std::sort(out->begin(), out->end(), [](const ObjectInfo& a, const ObjectInfo& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.key < b.key;
  });
  return err;
}

}  // namespace zendry::vornad
