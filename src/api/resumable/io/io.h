// Resumable upload: a large file goes up as 4 MiB blocks, sent in parallel by
// one process-wide pool of worker threads (4 workers, a queue of 16 block
// tasks), each block in chunks (256 KiB by default) whose CRC-32 is compared
// with the one the service reports, with retries; the blocks are then joined
// into one object ("/mkfile/"). The service names a block's state by an
// opaque context (Ctx); a reply of 701 to a chunk means the context is no
// longer valid, and the block starts again from its first chunk.
//
// Tries of a chunk and of a block follow module retry's policy: a transient
// failure (reset, time-out, 5xx, 429, and a CRC the service got wrong) is
// tried again after its wait, a final one (4xx, a wrong token) ends the
// block at once; a 701 ends the chunk's tries and starts the block again.
//
// Time is bounded (see Limits): each chunk request by a deadline from its
// size, the join by one from the file's size, and the whole upload gives up
// when none of its chunks was confirmed for a while, or past a deadline from
// the file's size; it then stops its requests in flight at once and returns
// the cause. The next upload of the file resumes from what was confirmed.
//
// The host a reply names for a block's next chunk is followed only under the
// scheme of the configured upload host (an https configuration never sends
// the token or the file in clear text) and only when it is http or https;
// otherwise the upload fails at once with ErrRefusedHost's text, naming it.
//
// Requests ("/mkblk/", "/bput/", "/mkfile/") carry "Authorization: UpToken
// <upload token>" and are not otherwise signed. Each chunk is read from the
// file at its offset while it is sent: memory per block in transfer is
// bounded by the chunk size, whatever the file size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.h"
#include "api/rpc/rpc.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::api::resumable::io {

namespace zio = ::zendry::io;

struct Settings {
  int TaskQsize = 16;       // capacity of the task queue
  int Workers = 4;          // worker threads
  int ChunkSize = 262144;   // default chunk size
  int TryTimes = 3;         // default tries, per chunk and per block
};
extern const Settings settings;

// Time limits of block uploads. A server that takes no byte fails an upload
// within `stall`; a slow link keeps working as long as some chunk of the file
// is confirmed within each `stall` and it moves at least `floorRate`.
struct Limits {
  // A chunk request must be over within requestBase + its size / floorRate
  // (256 KiB: 46 s with the defaults).
  std::chrono::milliseconds requestBase{30000};
  int64_t floorRate = 16384;  // bytes a second
  // The join within requestBase + the file's size / joinRate (the service
  // copies the blocks before it answers).
  int64_t joinRate = 1 << 20;
  // No chunk of the upload confirmed for this long: it is given up.
  std::chrono::milliseconds stall{90000};
  // All the blocks of an upload within stall + the file's size / floorRate,
  // counted from the start of its first block (a 300 MiB file: 5 h 20 min;
  // uploads running at once share the link, so each must get floorRate).
};
// The limits in force; read when each upload starts. Tests may shorten them.
Limits GetLimits();
void SetLimits(const Limits& limits);

constexpr int kBlockBits = 22;
constexpr int64_t kBlockSize = int64_t{1} << kBlockBits;  // 4 MiB

// The progress of one block, from each reply of the service. Decoding keeps
// the members the reply leaves out.
struct BlkputRet {
  std::string Ctx;       // "ctx": state so far; "": not started
  std::string Checksum;  // "checksum"
  uint32_t Crc32 = 0;    // "crc32": CRC-32 of the chunk just received
  uint32_t Offset = 0;   // "offset": bytes of the block stored so far
  std::string Host;      // "host": where the next chunk goes
};
void from_json(const nlohmann::json& j, BlkputRet& r);

struct PutExtra {
  // Extra "/<name>/<base64 value>" parts of the join request's path.
  std::map<std::string, std::string> Params;
  std::string MimeType;  // "": not sent
  int ChunkSize = 0;     // 0: settings.ChunkSize
  int TryTimes = 0;      // 0: settings.TryTimes
  // One record per block; absent: a fresh upload; present: resume from it.
  std::optional<std::vector<BlkputRet>> Progresses;
  // After each chunk the service stored and confirmed. Runs on worker threads,
  // possibly at once for different blocks.
  std::function<void(int blkIdx, int blkSize, const BlkputRet& ret)> Notify;
  // Once for a block whose every try failed. Worker threads too.
  std::function<void(int blkIdx, int blkSize, const ::zendry::Error& err)> NotifyErr;
};

extern const ::zendry::Error ErrInvalidPutProgress;  // "invalid put progress"
extern const ::zendry::Error ErrPutFailed;           // "resumable put failed"
// Put returns ErrPutFailed's text followed by ": " and the first cause of the
// first block that failed (a time-out, a refused certificate, the service's
// reply), and that cause's code. IsPutFailed tells it (or ErrPutFailed
// itself); PutFailedCause gives the cause, none for any other error.
bool IsPutFailed(const ::zendry::Error& err);
::zendry::Error PutFailedCause(const ::zendry::Error& err);
extern const ::zendry::Error ErrUnmatchedChecksum;   // "unmatched checksum"
// Texts of the errors that end an upload at once (each a fresh error that
// names the host or the limit; compare with IsGivenUp):
//   "resumable.Put: refused the upload host <host> ..."
//   "resumable.Put: no chunk confirmed for <n> s ..." / "... not done within ..."
bool IsGivenUp(const ::zendry::Error& err);

// What the requests of one upload share: whether it was given up (and why)
// and its time limits. Thread-safe.
class Guard;

// Adds "Authorization: UpToken <token>" (replacing any) and passes requests
// on; with a guard, stamps each request with the upload's deadlines and
// stop flag, and sends nothing once the upload was given up.
class Transport final : public http::Transport {
 public:
  Transport(std::string token, std::shared_ptr<http::Transport> next,
            std::shared_ptr<Guard> guard = nullptr)
      : token_("UpToken " + std::move(token)), transport_(std::move(next)), guard_(std::move(guard)) {}
  http::RoundTripResult RoundTrip(http::Request& req) override;

 private:
  const std::string token_;
  const std::shared_ptr<http::Transport> transport_;
  const std::shared_ptr<Guard> guard_;
};

// An RPC client over Transport(token, next); null next: the platform's
// default transport (every phase limited by http::NoProgressLimit()).
rpc::Client NewClient(std::string_view token, std::shared_ptr<http::Transport> next);

// Uploads `fsize` bytes of `f` under `key`. `f` is read at the blocks'
// offsets by several workers at once. `extra` may be null; when given it is
// filled with the defaults and its Progresses track the upload, so a failed
// upload can be resumed by calling Put again with the same extra.
// Returns ErrInvalidPutProgress (nothing sent) when Progresses has the wrong
// length, a put-failed error (IsPutFailed) when any block failed (no join
// request then), or the join request's result (module rpc's errors).
::zendry::Error Put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken,
                    std::string_view key, zio::ReaderAt& f, int64_t fsize, PutExtra* extra);

// The first chunk of a block: UP_HOST "/mkblk/<blockSize>" with `size` bytes.
::zendry::Error Mkblock(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, int blockSize,
                        std::unique_ptr<zio::ReadCloser> body, int size);
// A further chunk: ret.Host "/bput/<ctx>/<offset>"; the reply updates ret.
::zendry::Error Blockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret,
                         std::unique_ptr<zio::ReadCloser> body, int size);
// Uploads (the rest of) block blkIdx of size blkSize, resuming from ret.
// `extra` must have its defaults filled.
::zendry::Error ResumableBlockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret,
                                  zio::ReaderAt& f, int blkIdx, int blkSize, const PutExtra& extra);
// Joins the blocks of *extra->Progresses into the object.
::zendry::Error Mkfile(const rpc::Client& c, rpc::Logger* l, const rpc::Ret& ret,
                       std::string_view key, bool hasKey, int64_t fsize, const PutExtra& extra);

// URL-safe base64 with "=" padding.
std::string encode(std::string_view s);

}  // namespace zendry::api::resumable::io
