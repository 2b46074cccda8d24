/*
 * Keeps a block upload's progress across jobs in one JSON file. BlockDone folds each confirmed
 * chunk's CRC into its block's sum; once a block is complete, it saves all contexts and CRCs
 * through saveLocked. Load checks a saved file with usable, rereads each saved block's range with
 * sameBytes, and returns one record per block. Drop and Remove forget blocks and rewrite or delete
 * the file. The mutex guards the contexts, sums and since_ that the upload's workers share.
 * ResumeStore only names the files and hands out SavedUpload objects.
 */
#include "stg/vorna/resume.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/log/log.h"

namespace zendry::vorna {

namespace rio = api::resumable::io;
using Json = nlohmann::json;

namespace {

// 2: each block's CRC-32 is saved beside its context. A state of format 1
// cannot prove its blocks and is not used.
constexpr int kFormat = 2;
// A context as the service issues it fits in far less; the bound keeps one
// damaged file from costing much memory.
constexpr size_t kMaxCtx = 1024;

// Unix seconds; the clock ResumeStore uses when given no other.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lowercase hex of the SHA-1 digest: 20 bytes become 40 digits.
std::string sha1Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// A context goes into a URL path ("/bput/<ctx>/...") and into the join
// request's comma-separated body: only characters that can do neither harm
// are taken from a saved file.
bool plausibleCtx(const std::string& ctx) {
  // Empty is refused because an empty entry means a block still to send.
  if (ctx.empty() || ctx.size() > kMaxCtx) return false;
  for (unsigned char c : ctx) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '=' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Text of `s` for a log line: names may hold any bytes.
std::string shown(std::string_view s) { return log::Quote(s); }

}  // namespace

// ctxs_ and sums_ get one slot per block before anything is loaded; BlockDone's index check
// depends on that size.
SavedUpload::SavedUpload(env::Env* env, std::string path, UploadId id,
                         std::function<int64_t()> now, int64_t lifetime)
    : env_(env), path_(std::move(path)), id_(std::move(id)), now_(std::move(now)),
      lifetime_(lifetime), ctxs_(static_cast<size_t>(blockCount())),
      sums_(static_cast<size_t>(blockCount())) {}

// Divides by the block size, rounding up: 2 × 4 MiB + 5 bytes gives 3 blocks, and an empty file
// gives 0.
int64_t SavedUpload::blockCount() const { return (id_.fsize + rio::kBlockSize - 1) >> rio::kBlockBits; }

bool SavedUpload::usable(const std::string& text, std::vector<std::string>* ctxs,
                         std::vector<uint32_t>* crcs, int64_t* sinceOut, std::string* why) const {
  // Bad text becomes a discarded value instead of an exception; the next check catches it.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto is = [&](const char* k, auto pred) { return j.contains(k) && pred(j[k]); };
  const auto str = [](const Json& v) { return v.is_string(); };
  const auto num = [](const Json& v) { return v.is_number_integer(); };
  // Comparing "v" to kFormat refuses format 1 files, which have no CRCs.
  if (j.is_discarded() || !j.is_object() || !is("v", num) || j["v"] != kFormat ||
      !is("bucket", str) || !is("key", str) || !is("fsize", num) || !is("mtime", num) ||
      !is("ino", str) || !is("since", num) || !j.contains("blocks") || !j["blocks"].is_array() ||
      !j.contains("crcs") || !j["crcs"].is_array()) {
    *why = "it is damaged";
    return false;
  }
  // The identity is stored in URL base64, so it is compared in that form.
  if (j["bucket"] != id_.bucket || j["key"] != id_.key || j["fsize"] != id_.fsize ||
      j["mtime"] != id_.mtime || j["ino"] != base64::UrlEncode(id_.ino)) {
    *why = "it belongs to another version of the file";
    return false;
  }
  const int64_t since = j["since"].get<int64_t>();
  const int64_t now = now_();
  // A since after now is refused, and so is an age of lifetime or more. With lifetime 100 and now
  // 5000, since 4900 is refused and 4901 is kept.
  if (since > now || now - since >= lifetime_) {
    *why = "it is older than the service keeps blocks";
    return false;
  }
  const Json& blocks = j["blocks"];
  const Json& sums = j["crcs"];
  // There must be one context and one CRC for each block of the file's current size.
  if (static_cast<int64_t>(blocks.size()) != blockCount() || sums.size() != blocks.size()) {
    *why = "it is damaged";
    return false;
  }
  ctxs->assign(blocks.size(), std::string());
  crcs->assign(blocks.size(), 0);
  bool any = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A CRC must be a non-negative integer that fits 32 bits; 2^32 is refused.
    if (!blocks[i].is_string() || !sums[i].is_number_unsigned() ||
        sums[i].get<uint64_t>() > UINT32_MAX) {
      *why = "it is damaged";
      return false;
    }
    (*crcs)[i] = static_cast<uint32_t>(sums[i].get<uint64_t>());
    std::string ctx = blocks[i].get<std::string>();
    // A block not done keeps its CRC slot but is not checked further.
    if (ctx.empty()) continue;
    if (!plausibleCtx(ctx)) {
      *why = "it is damaged";
      return false;
    }
    (*ctxs)[i] = std::move(ctx);
    any = true;
  }
  // A file with no finished block is unusable too, and Load removes it.
  if (!any) *why = "it holds no block";
  *sinceOut = since;
  return any;
}

bool SavedUpload::sameBytes(io::ReaderAt& f, int64_t i, uint32_t crc) const {
  // Block i starts at i × block size; the last block only runs to the file's end, for example 5
  // bytes.
  const int64_t off = i << rio::kBlockBits;
  const int64_t size = std::min<int64_t>(rio::kBlockSize, id_.fsize - off);
  std::vector<char> buf(256 * 1024);
  uLong sum = crc32_z(0, nullptr, 0);
  for (int64_t pos = 0; pos < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - pos));
    const io::ReadResult r = f.ReadAt(buf.data(), want, off + pos);
    // A read that returns bytes but fewer than asked loops on; only a zero-byte read gives up.
    if (r.n == 0) return false;  // shorter than it was, or unreadable: not proven
    sum = crc32_z(sum, reinterpret_cast<const Bytef*>(buf.data()), r.n);
    pos += static_cast<int64_t>(r.n);
  }
  return static_cast<uint32_t>(sum) == crc;
}

std::optional<std::vector<rio::BlkputRet>> SavedUpload::Load(io::ReaderAt& f) {
  // Room for every block's context and the names, and no more.
  const size_t limit = 4096 + id_.key.size() * 8 + id_.bucket.size() * 8 +
                       static_cast<size_t>(blockCount()) * (kMaxCtx + 8);
  std::string text;
  if (Error err = env::ReadFile(*env_, path_, limit, &text)) {
    // No file means nothing was saved: no log line.
    if (err.Code() == ENOENT) return std::nullopt;
    log::Warn("vorna: the saved state of an upload of", shown(id_.key), "cannot be read (",
              err.Text(), "); it is uploaded afresh");
    (void)env_->RemoveFile(path_);
    return std::nullopt;
  }
  std::vector<std::string> ctxs;
  std::vector<uint32_t> crcs;
  int64_t since = 0;
  std::string why;
  if (!usable(text, &ctxs, &crcs, &since, &why)) {
    log::Info("vorna: the saved state of an upload of", shown(id_.key), "is not used:", why);
    (void)env_->RemoveFile(path_);
    return std::nullopt;
  }
  std::vector<rio::BlkputRet> out(ctxs.size());
  std::vector<Sum> sums(ctxs.size());
  int done = 0;
  int changed = 0;
  for (size_t i = 0; i < ctxs.size(); ++i) {
    if (ctxs[i].empty()) continue;
    // The file may have been rewritten in place keeping its size and time:
    // a block is joined only when its bytes are still those sent.
    if (!sameBytes(f, static_cast<int64_t>(i), crcs[i])) {
      // The block's record stays empty, so it is sent again.
      ctxs[i].clear();
      ++changed;
      continue;
    }
    const int64_t off = static_cast<int64_t>(i) << rio::kBlockBits;
    out[i].Ctx = ctxs[i];
    // The saved context covers the whole block: a full block size, or the short last block's
    // length.
    out[i].Offset = static_cast<uint32_t>(std::min<int64_t>(rio::kBlockSize, id_.fsize - off));
    // The sums are seeded with the saved CRC and full size, so the saves that BlockDone makes for
    // other blocks keep these blocks' CRCs.
    sums[i] = {crcs[i], out[i].Offset};
    ++done;
  }
  if (changed > 0) {
    log::Info("vorna: the file", shown(id_.key), "changed since", changed,
              "of its saved block(s) were sent; they are sent again");
  }
  {
    // Installed under the lock because workers may call BlockDone once the upload resumes. The
    // loaded since keeps counting age from the earlier job's first save.
    std::lock_guard lock(mu_);
    ctxs_ = std::move(ctxs);
    sums_ = std::move(sums);
    since_ = since;
  }
  log::Info("vorna: resuming the upload of", shown(id_.key) + ":", done, "of", out.size(),
            "block(s) already sent");
  return out;
}

void SavedUpload::BlockDone(int blkIdx, int blkSize, const rio::BlkputRet& ret) {
  if (blkIdx < 0 || static_cast<size_t>(blkIdx) >= ctxs_.size()) return;
  std::lock_guard lock(mu_);
  // Chunks of a block are confirmed in order; an offset that does not grow
  // is the first chunk of a block started again.
  Sum& sum = sums_[static_cast<size_t>(blkIdx)];
  // The running CRC grows only when the chunk ends past what was already confirmed. crc32_combine
  // joins it with this chunk's own CRC over the chunk's length. For example, sent 262144 with a
  // chunk up to 1048576 joins 786432 bytes. Otherwise, as for a first chunk or a restart, the
  // chunk's CRC starts the sum.
  if (ret.Offset > sum.sent && sum.sent > 0) {
    sum.crc = static_cast<uint32_t>(crc32_combine(sum.crc, ret.Crc32, ret.Offset - sum.sent));
  } else {
    sum.crc = ret.Crc32;
  }
  sum.sent = ret.Offset;
  // A chunk short of the block, or an implausible context, only updates the sum; nothing is saved.
  if (ret.Offset != static_cast<uint32_t>(blkSize) || !plausibleCtx(ret.Ctx)) return;
  ctxs_[static_cast<size_t>(blkIdx)] = ret.Ctx;
  // since_ is set only when no earlier job's blocks were loaded. firstSave_ is what Drop falls
  // back to.
  if (since_ == 0) since_ = now_();
  if (firstSave_ == 0) firstSave_ = now_();
  saveLocked();
}

void SavedUpload::Drop(const std::vector<bool>& blocks) {
  std::lock_guard lock(mu_);
  bool any = false;
  for (size_t i = 0; i < ctxs_.size(); ++i) {
    // Entries past the end of `blocks` count as not dropped.
    if (i < blocks.size() && blocks[i]) {
      ctxs_[i].clear();
      sums_[i] = Sum{};
    }
    any = any || !ctxs_[i].empty();
  }
  if (!any) {
    // With no block left, the file goes and the age restarts.
    since_ = 0;
    (void)env_->RemoveFile(path_);
    return;
  }
  // What is left was all sent by this job.
  since_ = firstSave_;
  saveLocked();
}

void SavedUpload::saveLocked() {
  std::vector<uint32_t> crcs(sums_.size());
  // Blocks without a context save a CRC of 0, so partial sums are never written.
  for (size_t i = 0; i < sums_.size(); ++i) crcs[i] = ctxs_[i].empty() ? 0 : sums_[i].crc;
  Json j = {{"v", kFormat},
            {"bucket", id_.bucket},
            {"key", id_.key},
            {"fsize", id_.fsize},
            {"mtime", id_.mtime},
            {"ino", base64::UrlEncode(id_.ino)},
            {"since", since_},
            {"blocks", ctxs_},
            {"crcs", crcs}};
  // The replace handler turns invalid UTF-8 in the names into replacement characters instead of
  // throwing.
  const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Mode 0600 keeps the contexts readable by the owner only. saveFailed_ limits the warning to one
  // per object, while every later save is still tried.
  if (Error err = env::SaveFile(*env_, path_, text, 0600); err && !saveFailed_) {
    saveFailed_ = true;
    log::Warn("vorna: cannot save the state of the upload of", shown(id_.key), "(", err.Text(),
              "); a job cut short will send it again");
  }
}

void SavedUpload::Remove() {
  std::lock_guard lock(mu_);
  // The blocks are forgotten in memory too, so a later save writes none of them back.
  std::fill(ctxs_.begin(), ctxs_.end(), std::string());
  std::fill(sums_.begin(), sums_.end(), Sum{});
  since_ = 0;
  (void)env_->RemoveFile(path_);
}

ResumeStore::ResumeStore(std::string dir, env::Env* env, std::function<int64_t()> now,
                         int64_t lifetime)
    : dir_(std::move(dir)), env_(env), now_(now ? std::move(now) : systemNow), lifetime_(lifetime) {}

std::string ResumeStore::PathOf(const std::string& bucket, const std::string& key) const {
  std::string id = bucket;
  id.push_back('\0');  // no bucket and key pair spells another
  id += key;
  // The name is "up-" and 40 hex digits; the key itself never shows in the path.
  return dir_ + "/up-" + sha1Hex(id);
}

// Each call gives a fresh object that shares the store's settings; nothing is read until Load.
std::unique_ptr<SavedUpload> ResumeStore::Open(const UploadId& id) const {
  return std::make_unique<SavedUpload>(env_, PathOf(id.bucket, id.key), id, now_, lifetime_);
}

}  // namespace zendry::vorna
