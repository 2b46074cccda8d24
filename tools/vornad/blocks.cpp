/*
 * Keeps the blocks of resumable uploads as files in one folder: the block's bytes under its hex id
 * and its valid contexts as JSON in "<id>.state". Each ctx is authenticated with HmacSha1 under a
 * per-folder secret. Mkblk creates the file and calls Append at offset 0. Bput calls Resolve to
 * decode a ctx and find its block, checks it under the block's lock against the kept States, then
 * calls Append at that offset. Join checks every ctx, then streams the blocks in order to a sink.
 * Release and SweepIdle take blocks out of the table, mark them gone and delete their files. mu_
 * guards only the table. Each Block::mu guards its file and fields. Resolve gives up mu_ before a
 * block lock is taken, and SweepIdle, which holds mu_, only try-locks blocks.
 */
#include "vornad/blocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "vornad/auth.h"
#include "vornad/util.h"

namespace zendry::vornad {
namespace {

// Layout of a decoded ctx: 16 id bytes plus three 4-byte numbers gives kFieldsLen 28, and 20 HMAC
// bytes bring kCtxLen to 48.
constexpr size_t kIdLen = 16;
constexpr size_t kFieldsLen = kIdLen + 12;  // id, size, offset, nonce
constexpr size_t kCtxLen = kFieldsLen + 20;
// Contexts kept valid per block: a client resends with one of its latest
// contexts, and the bound keeps a block's state small whatever the chunk size.
constexpr size_t kMaxStates = 64;

// Big-endian, highest byte first. For example, 262144 becomes the bytes 00 04 00 00.
void PutU32(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads the first four bytes of `s` as big-endian. Callers pass slices of a 48-byte ctx, so four
// bytes are always there.
uint32_t GetU32(std::string_view s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

// Crc(0, nullptr, 0) gives zlib's starting value. Passing an earlier result as `crc` continues it,
// which is how a block's CRC carries across chunks.
uint32_t Crc(uint32_t crc, const char* data, size_t n) {
  return static_cast<uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(data), n));
}

// Eight zero-padded lowercase hex digits, the form of BlkputReply::checksum.
std::string Hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

Verdict Invalid() { return Verdict::Fail(kStatusInvalidCtx, "invalid ctx"); }

constexpr char kSecretFile[] = "secret";
constexpr size_t kSecretLen = 32;
constexpr char kStateSuffix[] = ".state";

// Lowercase hex. Block file names are Hex of the 16-byte id, so they are 32 characters long.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Accepts only lowercase hex digits, so only names Hex could have made decode. LoadBlocks treats
// any other name as left over.
bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Replaces `path` with `data` through a temporary file. Not flushed: the
// state is kept across a restart of the server, not across a crash of the
// machine (a state lost or cut short only drops its block).
bool Replace(env::Env& env, const std::string& path, std::string_view data) {
  // The random part keeps two writers of the same path from using the same temporary file. The
  // ".tmp" ending lets LoadBlocks remove leftovers.
  const std::string tmp = path + "." + RandomHex(4) + ".tmp";
  std::unique_ptr<env::WritableFile> f;
  if (env.NewWritableFile(tmp, env::OpenMode::kExclusive, 0600, &f)) return false;
  // The rename runs only after the write and the close succeed, so `path` is never replaced by a
  // partial text.
  const bool ok = !f->Write(data) && !f->Close() && !env.Rename(tmp, path);
  if (!ok) (void)env.RemoveFile(tmp);
  return ok;
}

}  // namespace

// One issued ctx that is still valid: the block held these bytes when it
// was issued and still does.
struct Blocks::State {
  // Offset the ctx was issued at; the block held exactly this many bytes then.
  uint32_t offset;
  // Random per issue. A chunk sent again with an older ctx yields a new state at the same offset
  // as a retired one, and only the nonce tells them apart.
  uint32_t nonce;
  uint32_t block_crc;  // CRC-32 of the block's first `offset` bytes
};

// Shared between the table and any Ref a request holds, so a block taken out of the table stays
// alive until the request that resolved it finishes.
struct Blocks::Block {
  std::mutex mu;  // held while the file or the fields below change
  std::string path;
  // Declared size from Mkblk, 1 to kBlockSize.
  uint32_t size = 0;
  uint32_t length = 0;  // bytes in the file
  // Oldest first: Append pushes at the back and, past kMaxStates, erases at the front.
  std::vector<State> states;
  // Unix seconds of the last successful Append or Join. SweepIdle and LoadBlocks compare it to the
  // lifetime.
  int64_t last_used = 0;
  bool gone = false;  // released or swept; its ctxs are no longer valid
};

// Block files are opened per request and closed on every way out: blocks
// keep no descriptor between requests, so abandoned blocks cost none.

struct Blocks::Ref {
  // A ctx decoded by Resolve, together with the block it names. The fields are the ctx's own and
  // are compared with the block's under its lock.
  std::shared_ptr<Block> block;
  std::string id;
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t nonce = 0;
};

// secret_ is declared after dir_ and env_, which LoadSecret reads, so they are set before it runs.
// LoadSecret must also run before LoadBlocks: when it wipes the folder, nothing is left to take
// up.
Blocks::Blocks(std::string dir, env::Env* env, int64_t lifetime, std::function<int64_t()> now)
    : dir_(std::move(dir)), env_(env), lifetime_(lifetime), now_(std::move(now)),
      secret_(LoadSecret()) {
  LoadBlocks();
}

// With no `now` given, the system clock.
int64_t Blocks::Now() const { return now_ ? now_() : NowSeconds(); }

// The blocks stay on disk for the next server.
Blocks::~Blocks() = default;

// Accepts the secret file only when it reads back exactly 32 bytes. Otherwise every file in the
// folder is removed, because the contexts of any blocks there could no longer be checked. A fresh
// secret is then made. When saving it fails, it is still returned and used for this process.
std::string Blocks::LoadSecret() {
  const std::string path = dir_ + "/" + kSecretFile;
  std::string secret;
  if (!env::ReadFile(*env_, path, kSecretLen, &secret) && secret.size() == kSecretLen) return secret;
  // None yet, or damaged: contexts of the blocks left (if any) could not be
  // checked, so those go.
  std::vector<env::DirChild> children;
  if (!env_->GetChildren(dir_, false, &children)) {
    for (const env::DirChild& c : children) (void)env_->RemoveFile(dir_ + "/" + c.name);
  }
  secret = RandomBytes(kSecretLen);
  if (env::SaveFile(*env_, path, secret, 0600)) {
    std::fprintf(stderr, "vornad: cannot keep %s: blocks will not outlive this server\n", path.c_str());
  }
  return secret;
}

// Stored as {"size":N,"last_used":T,"states":[[offset,nonce,crc],...]}, the form LoadBlocks parses
// back.
bool Blocks::SaveState(const Block& b) const {
  nlohmann::json states = nlohmann::json::array();
  for (const State& s : b.states) states.push_back({s.offset, s.nonce, s.block_crc});
  const nlohmann::json j = {{"size", b.size}, {"last_used", b.last_used}, {"states", states}};
  return Replace(*env_, b.path + kStateSuffix, j.dump());
}

// Two passes. The first keeps each block whose data file has a readable, consistent state file,
// and removes temporary files, junk names and bad blocks. The second removes state files whose
// block was not kept.
void Blocks::LoadBlocks() {
  std::vector<env::DirChild> children;
  if (env_->GetChildren(dir_, false, &children)) return;
  const int64_t now = Now();
  for (const env::DirChild& c : children) {
    const std::string path = dir_ + "/" + c.name;
    if (c.name == kSecretFile) continue;
    std::string id;
    // A data file's name must decode to exactly 16 bytes. State files are passed over here and
    // handled in the second pass.
    if (c.name.ends_with(".tmp") || c.name.ends_with(kStateSuffix) || !Unhex(c.name, &id) ||
        id.size() != kIdLen) {
      // A state is dropped with its block below; anything else is left over.
      if (!c.name.ends_with(kStateSuffix)) (void)env_->RemoveFile(path);
      continue;
    }
    auto b = std::make_shared<Block>();
    b->path = path;
    std::string text;
    env::FileInfo info;
    // State files over 64 KiB are not read in full; 64 states of three numbers stay far below
    // that.
    bool ok = !env::ReadFile(*env_, path + kStateSuffix, 1 << 16, &text) &&
              !env_->Stat(path, &info);
    // Parsing without exceptions: bad text gives a discarded value, which fails is_object below.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    try {
      // `at` and `get<uint32_t>` throw on a missing member or a wrong type. The catch turns either
      // into a dropped block.
      ok = ok && j.is_object() && j.at("states").is_array();
      if (ok) {
        b->size = j.at("size").get<uint32_t>();
        b->last_used = j.at("last_used").get<int64_t>();
        for (const auto& s : j.at("states")) {
          State st{s.at(0).get<uint32_t>(), s.at(1).get<uint32_t>(), s.at(2).get<uint32_t>()};
          // Bytes a state names must all be in the file.
          if (st.offset <= b->size && static_cast<int64_t>(st.offset) <= info.size) b->states.push_back(st);
        }
      }
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
    // Same expiry rule as SweepIdle. With a lifetime of 60, a block last used at 1000 survives a
    // start at 1059 but not at 1060.
    ok = ok && b->size > 0 && b->size <= kBlockSize && !b->states.empty() && now - b->last_used < lifetime_;
    if (!ok) {
      (void)env_->RemoveFile(path);
      (void)env_->RemoveFile(path + kStateSuffix);
      continue;
    }
    // A data file longer than the declared size counts as `size` bytes. The next Append cuts the
    // file back to its ctx's offset.
    b->length = static_cast<uint32_t>(std::min<int64_t>(info.size, b->size));
    blocks_[id] = std::move(b);
  }
  // States whose block is gone.
  for (const env::DirChild& c : children) {
    if (!c.name.ends_with(kStateSuffix)) continue;
    std::string id;
    const std::string name = c.name.substr(0, c.name.size() - std::string_view(kStateSuffix).size());
    if (!Unhex(name, &id) || !blocks_.count(id)) (void)env_->RemoveFile(dir_ + "/" + c.name);
  }
}

// Taken under mu_ because requests on other threads may add or remove blocks.
size_t Blocks::Count() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

// 28 field bytes plus 20 HMAC bytes: 48 bytes, which is 64 characters of base64.
std::string Blocks::MakeCtx(const std::string& id, uint32_t size, uint32_t offset,
                            uint32_t nonce) const {
  std::string raw = id;
  PutU32(&raw, size);
  PutU32(&raw, offset);
  PutU32(&raw, nonce);
  raw += HmacSha1(secret_, raw);
  return base64::UrlEncode(raw);
}

// The length is checked before the HMAC, and both run before mu_ is taken. The block comes back
// unlocked and may be cut back or released before the caller locks it, so callers must still check
// ValidLocked.
Verdict Blocks::Resolve(std::string_view ctx, Ref* out) const {
  std::string raw;
  if (!base64::UrlDecode(ctx, &raw) || raw.size() != kCtxLen) return Invalid();
  const std::string_view fields = std::string_view(raw).substr(0, kFieldsLen);
  if (!SecureEqual(std::string_view(raw).substr(kFieldsLen), HmacSha1(secret_, fields))) {
    return Invalid();
  }
  out->id = raw.substr(0, kIdLen);
  out->size = GetU32(fields.substr(kIdLen));
  out->offset = GetU32(fields.substr(kIdLen + 4));
  out->nonce = GetU32(fields.substr(kIdLen + 8));
  std::lock_guard lock(mu_);
  const auto it = blocks_.find(out->id);
  if (it == blocks_.end()) return Invalid();
  out->block = it->second;
  return Verdict::Ok();
}

// `gone` covers a Ref resolved just before a sweep or release took the block. The state search
// covers contexts retired by a cut-back or by the 64-state cap.
bool Blocks::ValidLocked(const Ref& ref) const {
  const Block& b = *ref.block;
  return !b.gone && ref.size == b.size &&
         std::any_of(b.states.begin(), b.states.end(), [&](const State& s) {
           return s.offset == ref.offset && s.nonce == ref.nonce;
         });
}

bool Blocks::StillValid(const Ref& ref) const {
  std::lock_guard block_lock(ref.block->mu);
  return ValidLocked(ref);
}

// try_to_lock keeps the sweep from waiting on a block that a request is working on; such a block
// is skipped this time. `gone` is set under the block's lock so that any Ref holder sees it. Files
// are removed after mu_ is released.
void Blocks::SweepIdle() {
  const int64_t now = Now();
  std::vector<std::shared_ptr<Block>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      std::unique_lock block_lock(it->second->mu, std::try_to_lock);
      if (block_lock && now - it->second->last_used >= lifetime_) {
        it->second->gone = true;
        idle.push_back(it->second);
        it = blocks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& b : idle) {
    (void)env_->RemoveFile(b->path);
    (void)env_->RemoveFile(b->path + kStateSuffix);
  }
}

// The caller holds b.mu. `block_crc` is the CRC of the block's first `offset` bytes, taken from
// the matching state, so the returned checksum covers the whole block.
Verdict Blocks::Append(Block& b, uint32_t offset, uint32_t block_crc, const BodyReader& body,
                       BlkputReply* out) {
  // Anything past `offset` was sent under a ctx this request supersedes, or
  // is left from a write that failed: cut it, so that the chunk is appended
  // right at `offset` (cutting to the file's own size changes nothing).
  if (env_->TruncateFile(b.path, offset)) return Verdict::Fail(500, "cannot cut the block back");
  b.length = offset;
  std::unique_ptr<env::WritableFile> file;
  if (Error err = env_->NewWritableFile(b.path, env::OpenMode::kAppend, 0600, &file)) {
    return Verdict::Fail(500, "cannot open the block: " + err.Text());
  }
  // Retires every ctx issued past `offset`. The state at `offset` itself stays, so a failed chunk
  // can be sent again with the same ctx.
  std::erase_if(b.states, [&](const State& s) { return s.offset > offset; });
  uint64_t pos = offset;
  uint32_t chunk_crc = Crc(0, nullptr, 0);
  bool too_long = false;
  bool write_failed = false;
  Error write_err;  // why, named in the reply (a full disk, say)
  // Checks the size before each write. With size 100 and offset 10, a 91-byte body reaches 101 >
  // 100 and stops before any byte of that piece is written.
  const bool read = body([&](const char* data, size_t n) {
    if (pos + n > b.size) {
      too_long = true;
      return false;
    }
    if (Error err = file->Write(std::string_view(data, n))) {
      write_failed = true;
      write_err = err;
      return false;
    }
    chunk_crc = Crc(chunk_crc, data, n);
    block_crc = Crc(block_crc, data, n);
    pos += n;
    return true;
  });
  // A late write error shows at close.
  if (read && !too_long && !write_failed) {
    if (Error err = file->Close()) {
      write_failed = true;
      write_err = err;
    }
  }
  file.reset();
  if (!read || too_long || write_failed) {
    (void)env_->TruncateFile(b.path, offset);  // best effort: the next append cuts again
    if (too_long) return Verdict::Fail(400, "chunk passes the end of the block");
    if (write_failed) return Verdict::Fail(500, "cannot write the block: " + write_err.Text());
    return Verdict::Fail(400, "request body ended early");
  }
  b.length = static_cast<uint32_t>(pos);
  b.last_used = Now();
  // The new state's offset is the new length, and its CRC continues the block's CRC through this
  // chunk.
  State s{b.length, 0, block_crc};
  const std::string nonce = RandomBytes(4);
  s.nonce = GetU32(nonce);
  b.states.push_back(s);
  // The cap is reached one push at a time, so erasing one front state keeps exactly kMaxStates.
  // After 70 chunks on a block, contexts for offsets 8 through 71 remain.
  if (b.states.size() > kMaxStates) b.states.erase(b.states.begin());
  if (!SaveState(b)) return Verdict::Fail(500, "cannot keep the state of the block");
  out->offset = b.length;
  out->crc32 = chunk_crc;
  out->checksum = Hex8(block_crc);
  return Verdict::Ok();
}

// A sweep at each call removes idle blocks before a new one is added. The exclusive create fails,
// rather than overwriting, if the random id's file already exists.
Verdict Blocks::Mkblk(uint64_t size, const BodyReader& body, BlkputReply* out) {
  if (size == 0 || size > kBlockSize) return Verdict::Fail(400, "invalid block size");
  SweepIdle();
  auto b = std::make_shared<Block>();
  const std::string id = RandomBytes(kIdLen);
  b->path = dir_ + "/" + Hex(id);
  b->size = static_cast<uint32_t>(size);
  if (std::unique_ptr<env::WritableFile> created;
      env_->NewWritableFile(b->path, env::OpenMode::kExclusive, 0600, &created) ||
      created->Close()) {
    (void)env_->RemoveFile(b->path);
    return Verdict::Fail(500, "cannot create the block");
  }
  // The block is not yet in the table, so no other request can reach it. The lock is taken only
  // because Append expects it held.
  std::lock_guard block_lock(b->mu);
  const Verdict v = Append(*b, 0, Crc(0, nullptr, 0), body, out);
  if (!v.ok()) {
    (void)env_->RemoveFile(b->path);
    (void)env_->RemoveFile(b->path + kStateSuffix);
    return v;
  }
  out->ctx = MakeCtx(id, b->size, b->length, b->states.back().nonce);
  std::lock_guard lock(mu_);
  // Added to the table only after the first chunk is stored, so a failed Mkblk leaves no block and
  // no files behind.
  blocks_[id] = b;
  return Verdict::Ok();
}

Verdict Blocks::Bput(std::string_view ctx, uint64_t offset, const BodyReader& body, bool wrong_crc,
                     BlkputReply* out) {
  // Sweeping first means a ctx whose block has just reached its lifetime gets 701 here.
  SweepIdle();
  Ref ref;
  if (Verdict v = Resolve(ctx, &ref); !v.ok()) return v;
  Block& b = *ref.block;
  std::lock_guard block_lock(b.mu);
  // Looked up before the validity check, but used only after ValidLocked has confirmed that a
  // state with this offset and nonce exists.
  const auto st = std::find_if(b.states.begin(), b.states.end(), [&](const State& s) {
    return s.offset == ref.offset && s.nonce == ref.nonce;
  });
  if (!ValidLocked(ref)) return Invalid();
  if (offset != ref.offset) return Verdict::Fail(400, "offset does not match the ctx");
  if (Verdict v = Append(b, ref.offset, st->block_crc, body, out); !v.ok()) return v;
  out->ctx = MakeCtx(ref.id, b.size, b.length, b.states.back().nonce);
  // Flipping all 32 bits always gives a value different from the true CRC.
  if (wrong_crc) out->crc32 ^= 0xffffffffu;
  return Verdict::Ok();
}

// The first pass checks every ctx without holding any block lock. The second pass checks each
// again under its lock before reading, since another request may have cut back or released it in
// between. A failure in the second pass comes after earlier blocks were already fed to `sink`.
Verdict Blocks::Join(const std::vector<std::string>& ctxs, uint64_t fsize,
                     const std::function<bool(const char*, size_t)>& sink) {
  SweepIdle();
  std::vector<Ref> refs(ctxs.size());
  uint64_t total = 0;
  for (size_t i = 0; i < ctxs.size(); ++i) {
    if (Verdict v = Resolve(ctxs[i], &refs[i]); !v.ok()) return v;
    if (!StillValid(refs[i])) return Invalid();
    if (refs[i].offset != refs[i].size) return Verdict::Fail(400, "block not complete");
    // Only the last block may be short. A block of 4194304 followed by one of 3 bytes needs an
    // fsize of 4194307.
    if (i + 1 < ctxs.size() && refs[i].size != kBlockSize) {
      return Verdict::Fail(400, "only the last block may be shorter than 4 MiB");
    }
    total += refs[i].size;
  }
  if (total != fsize) return Verdict::Fail(400, "fsize does not match the blocks");
  // Blocks are read in 256 KiB pieces, so a full 4 MiB block takes 16 reads.
  std::vector<char> buf(1 << 18);
  for (const Ref& ref : refs) {
    Block& b = *ref.block;
    std::lock_guard block_lock(b.mu);
    if (!ValidLocked(ref)) return Invalid();
    std::unique_ptr<env::ReadableFile> file;
    if (env_->NewReadableFile(b.path, &file)) return Verdict::Fail(500, "cannot open a block");
    for (uint32_t pos = 0; pos < b.size;) {
      const size_t want = std::min<size_t>(buf.size(), b.size - pos);
      const io::ReadResult r = file->ReadAt(buf.data(), want, pos);
      // A short read also ends the join, since the block should hold `size` bytes.
      if (r.n < want) return Verdict::Fail(500, "cannot read a block");
      if (!sink(buf.data(), r.n)) return Verdict::Fail(500, "cannot store the file");
      pos += static_cast<uint32_t>(r.n);
    }
    b.last_used = Now();
  }
  return Verdict::Ok();
}

// Contexts that do not resolve are skipped. The `gone` check lets a second release of the same
// block, or one after a sweep, pass without deleting again.
void Blocks::Release(const std::vector<std::string>& ctxs) {
  for (const std::string& ctx : ctxs) {
    Ref ref;
    if (!Resolve(ctx, &ref).ok()) continue;
    {
      std::lock_guard lock(mu_);
      blocks_.erase(ref.id);
    }
    std::lock_guard block_lock(ref.block->mu);
    if (!ref.block->gone) {
      ref.block->gone = true;
      (void)env_->RemoveFile(ref.block->path);
      (void)env_->RemoveFile(ref.block->path + kStateSuffix);
    }
  }
}

}  // namespace zendry::vornad
