// Blocks of resumable uploads. "/mkblk/" starts a block with its first
// chunk, each "/bput/" appends the next chunk, and "/mkfile/" joins complete
// blocks into an object. The state of a block after each chunk is named by
// a context ("ctx"): URL-safe base64 of
//
//   block id (16 random bytes) | block size | offset | nonce | HMAC-SHA1
//
// (sizes and offsets as 4-byte big-endian numbers, the HMAC under a secret
// of this process over the fields before it). A ctx is valid while the block
// still holds the very bytes it was issued for: a chunk sent again with an
// older ctx (a client whose reply was lost) cuts the block back to that
// ctx's offset, which retires every ctx issued beyond it; only the 64
// latest contexts of a block stay valid. Unknown, forged,
// retired or finished contexts are answered with 701. Each block is a file
// of its bytes ("<id in hex>") and a file of its valid contexts
// ("<id>.state") under the blocks folder, and the secret is kept there too
// ("secret"), so blocks outlive a restart of the server: they end when
// joined, or when they were not used for the block lifetime (a day unless
// told otherwise): a client that comes back later with a context gets 701
// and starts the block again. A block whose files do not agree is dropped
// when the server starts.
//
// Safe for concurrent use: one lock guards the table of blocks, and each
// block has its own lock held while its file changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "vornad/verdict.h"

namespace zendry::vornad {

constexpr uint32_t kBlockSize = 4194304;
// How long a block that is not used stays (seconds): the lifetime clients
// may count on for a context they keep.
constexpr int64_t kBlockLifetime = 24 * 3600;

// Delivers a request body to `sink` piece by piece; returns false when the
// body could not be read to its end or `sink` returned false.
using BodyReader = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

struct BlkputReply {
  std::string ctx;
  std::string checksum;  // CRC-32 of the block so far, 8 hex digits
  uint32_t crc32 = 0;    // CRC-32 of the chunk just stored
  uint32_t offset = 0;   // bytes of the block stored so far
};

class Blocks {
 public:
  // `dir` must exist; block files are created in it through `env`, which
  // must outlive this object. The blocks an earlier server left there are
  // taken up. Blocks unused for `lifetime` seconds by `now` (Unix seconds;
  // null: the system clock) are dropped.
  explicit Blocks(std::string dir, env::Env* env = env::Env::Default(),
                  int64_t lifetime = kBlockLifetime, std::function<int64_t()> now = nullptr);
  ~Blocks();
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  // Starts a block of `size` bytes (1 to kBlockSize) whose first chunk is
  // the body. 400 for a bad size or a chunk longer than the block.
  Verdict Mkblk(uint64_t size, const BodyReader& body, BlkputReply* out);
  // Stores the body at `offset` of the block named by `ctx`. 701 for a ctx
  // that is not valid, 400 when `offset` is not the ctx's offset or the
  // chunk would pass the block's end. With `wrong_crc`, the chunk is stored
  // but the reply reports a CRC that is not the chunk's.
  Verdict Bput(std::string_view ctx, uint64_t offset, const BodyReader& body, bool wrong_crc,
               BlkputReply* out);
  // Feeds the blocks named by `ctxs` (in order) to `sink`. Every ctx must be
  // valid (701) and name a complete block, every block but the last must be
  // kBlockSize long and the sizes must add up to `fsize` (400 otherwise).
  Verdict Join(const std::vector<std::string>& ctxs, uint64_t fsize,
               const std::function<bool(const char*, size_t)>& sink);
  // Forgets the blocks named by `ctxs` and removes their files.
  void Release(const std::vector<std::string>& ctxs);

  // Number of blocks held (for tests).
  size_t Count() const;

 private:
  struct Block;
  struct State;
  struct Ref;
  std::string MakeCtx(const std::string& id, uint32_t size, uint32_t offset, uint32_t nonce) const;
  // Decodes and authenticates `ctx`; finds its block (not locked).
  Verdict Resolve(std::string_view ctx, Ref* out) const;
  Verdict Append(Block& b, uint32_t offset, uint32_t block_crc, const BodyReader& body,
                 BlkputReply* out);
  // Whether the ctx of `ref` names a state its block still holds; the
  // Locked form wants the block's lock held.
  bool ValidLocked(const Ref& ref) const;
  bool StillValid(const Ref& ref) const;
  void SweepIdle();
  // The secret of the folder, made on first use; "" when it cannot be kept.
  std::string LoadSecret();
  // Takes up the blocks an earlier server left (constructor only).
  void LoadBlocks();
  // Writes the block's valid contexts beside its bytes; wants its lock held.
  bool SaveState(const Block& b) const;

  int64_t Now() const;

  const std::string dir_;
  env::Env* const env_;
  const int64_t lifetime_;
  const std::function<int64_t()> now_;
  const std::string secret_;
  mutable std::mutex mu_;  // guards blocks_
  std::map<std::string, std::shared_ptr<Block>> blocks_;
};

}  // namespace zendry::vornad
