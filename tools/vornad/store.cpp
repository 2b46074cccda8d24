#include "vornad/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64/base64.h"
#include "vornad/util.h"

namespace zendry::vornad {

const Error ErrNoSuchObject = Error::New("no such file or directory");
const Error ErrObjectExists = Error::New("file exists");

namespace {

Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::Errno("mkdir " + path);
  return {};
}

// Removes every entry of a flat folder.
void ClearDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

std::string Decode(const nlohmann::json& j, const char* name) {
  std::string out;
  const auto it = j.find(name);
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

TempFile::TempFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), crc_(::crc32(0, nullptr, 0)), sha1_(std::make_unique<Sha1>()) {
  EVP_DigestInit_ex(sha1_->ctx, EVP_sha1(), nullptr);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::Write(const char* data, size_t n) {
  crc_ = static_cast<uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n));
  EVP_DigestUpdate(sha1_->ctx, data, n);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("write " + path_);
    }
    done += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(n);
  return {};
}

std::string TempFile::FinishHash() {
  if (hash_.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha1_->ctx, md, &len);
    hash_ = base64::UrlEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }
  return hash_;
}

Error Store::Open(const std::string& dir, bool serve, std::unique_ptr<Store>* out) {
  std::unique_ptr<Store> s(new Store(dir));
  for (const std::string& sub : {std::string(), std::string("/objects"), std::string("/blobs"),
                                 std::string("/blocks"), std::string("/tmp")}) {
    if (Error err = MakeDir(dir + sub)) return err;
  }
  if (serve) {
    const std::string lock = dir + "/lock";
    s->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s->lock_fd_ < 0) return Error::Errno("open " + lock);
    if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      return Error::New("the data folder " + dir + " is in use by another vornad");
    }
    ClearDir(dir + "/tmp");
    ClearDir(dir + "/blocks");
  }
  *out = std::move(s);
  return {};
}

Store::~Store() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Error Store::NewTemp(std::unique_ptr<TempFile>* out) {
  const std::string path = dir_ + "/tmp/" + RandomHex(16);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Errno("open " + path);
  out->reset(new TempFile(fd, path));
  return {};
}

std::string Store::MetaPath(const std::string& bucket, const std::string& key) const {
  return dir_ + "/objects/" + Sha256Hex(bucket + ":" + key) + ".json";
}

std::string Store::BlobPath(const ObjectInfo& info) const { return dir_ + "/blobs/" + info.blob; }

Error Store::NewBlobName(std::string* out) const {
  *out = RandomHex(16);
  return {};
}

Error Store::ReadMeta(const std::string& path, ObjectInfo* out) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? ErrNoSuchObject : Error::Errno("open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto j = nlohmann::json::parse(ss.str(), nullptr, false);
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
  if (info.bucket.empty() || info.blob.empty() ||
      info.blob.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error::New("damaged metadata " + path);
  }
  *out = std::move(info);
  return {};
}

Error Store::WriteMeta(const ObjectInfo& info) {
  const nlohmann::json j = {
      {"bucket", base64::UrlEncode(info.bucket)}, {"key", base64::UrlEncode(info.key)},
      {"hash", info.hash},                        {"mimeType", base64::UrlEncode(info.mime_type)},
      {"customer", base64::UrlEncode(info.customer)},
      {"fsize", info.fsize},                      {"putTime", info.put_time},
      {"blob", info.blob}};
  const std::string path = MetaPath(info.bucket, info.key);
  if (!WriteFileAtomic(path, j.dump())) return Error::Errno("write " + path);
  return {};
}

Error Store::Commit(std::unique_ptr<TempFile> tmp, const ObjectInfo& info, bool exclusive,
                    ObjectInfo* stored) {
  ObjectInfo obj = info;
  obj.fsize = tmp->size();
  obj.hash = tmp->FinishHash();
  if (obj.mime_type.empty()) obj.mime_type = "application/octet-stream";
  if (::close(tmp->fd_) != 0) {
    tmp->fd_ = -1;
    return Error::Errno("close " + tmp->path_);
  }
  tmp->fd_ = -1;
  std::lock_guard lock(mu_);
  ObjectInfo old;
  Error err = ReadMeta(MetaPath(obj.bucket, obj.key), &old);
  const bool existed = !err;
  if (err && err != ErrNoSuchObject) return err;
  if (existed && exclusive) return ErrObjectExists;
  if (Error e = NewBlobName(&obj.blob)) return e;
  const std::string blob = BlobPath(obj);
  if (::rename(tmp->path_.c_str(), blob.c_str()) != 0) return Error::Errno("rename " + blob);
  tmp->path_.clear();
  obj.put_time = NowHundredNanos();
  if (Error e = WriteMeta(obj)) {
    ::unlink(blob.c_str());
    return e;
  }
  if (existed && old.blob != obj.blob) ::unlink(BlobPath(old).c_str());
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
  if (::unlink(meta.c_str()) != 0) return Error::Errno("unlink " + meta);
  ::unlink(BlobPath(old).c_str());
  return {};
}

Error Store::ReadTransferSource(const std::string& sb, const std::string& sk,
                                const std::string& db, const std::string& dk,
                                ObjectInfo* obj) const {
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
  if (Error e = WriteMeta(obj)) return e;
  const std::string old = MetaPath(sb, sk);
  if (::unlink(old.c_str()) != 0) return Error::Errno("unlink " + old);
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
  if (::link(from.c_str(), to.c_str()) != 0) return Error::Errno("link " + to);
  obj.bucket = db;
  obj.key = dk;
  obj.put_time = NowHundredNanos();
  if (Error e = WriteMeta(obj)) {
    ::unlink(to.c_str());
    return e;
  }
  return {};
}

Error Store::List(const std::optional<std::string>& bucket, std::vector<ObjectInfo>* out) const {
  out->clear();
  const std::string dir = dir_ + "/objects";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Errno("opendir " + dir);
  Error err;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != 69 || name.substr(64) != ".json") continue;
    ObjectInfo info;
    Error r = ReadMeta(dir + "/" + name, &info);
    if (r == ErrNoSuchObject) continue;  // removed while listing
    if (r) {
      err = r;
      break;
    }
    if (!bucket || *bucket == info.bucket) out->push_back(std::move(info));
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(), [](const ObjectInfo& a, const ObjectInfo& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.key < b.key;
  });
  return err;
}

}  // namespace zendry::vornad
