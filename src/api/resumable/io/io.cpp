#include "api/resumable/io/io.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <limits>

#include "api/conf/conf.h"
#include "api/retry/retry.h"
#include "api/url/url.h"
#include "base/base64/base64.h"
#include "base/log/log.h"

namespace zendry::api::resumable::io {

using ::zendry::Error;

const Settings settings{};

const Error ErrInvalidPutProgress = Error::New("invalid put progress");
const Error ErrPutFailed = Error::New("resumable put failed");
const Error ErrUnmatchedChecksum = Error::New("unmatched checksum");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex limitsMu;
Limits limits;  // guarded by limitsMu

// An error that ends the whole upload at once: tries cannot mend it.
class GivenUpError final : public ErrorObject {
 public:
  GivenUpError(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string Text() const override { return text_; }
  int Code() const override { return code_; }

 private:
  const std::string text_;
  const int code_;
};

Error givenUp(std::string text, int code = 0) {
  return Error(std::make_shared<GivenUpError>("resumable.Put: " + std::move(text), code));
}

int64_t seconds(milliseconds d) { return (d.count() + 999) / 1000; }

// The time `bytes` take at `rate` bytes a second.
milliseconds atRate(int64_t bytes, int64_t rate) {
  return milliseconds(std::max<int64_t>(0, bytes) / std::max<int64_t>(1, rate) * 1000 +
                      std::max<int64_t>(0, bytes) % std::max<int64_t>(1, rate) * 1000 /
                          std::max<int64_t>(1, rate));
}

}  // namespace

Limits GetLimits() {
  std::lock_guard lock(limitsMu);
  return limits;
}

void SetLimits(const Limits& l) {
  std::lock_guard lock(limitsMu);
  limits = l;
}

bool IsGivenUp(const Error& err) { return err.As<GivenUpError>() != nullptr; }

class Guard {
 public:
  Guard(const Limits& l, int64_t fsize)
      : limits_(l), fsize_(fsize), lastProgress_(Clock::now().time_since_epoch().count()) {}

  void Progress() { lastProgress_.store(Clock::now().time_since_epoch().count()); }
  // A block task of the upload starts or ends. Only time with a block in
  // transfer counts as stalled: waiting in the shared queue behind the
  // blocks of other uploads does not.
  // The blocks' deadline runs from the first block's start.
  void BlockStarted() {
    ++active_;
    Progress();
    Clock::rep none = kNone;
    deadline_.compare_exchange_strong(none, (Clock::now() + blocksTime()).time_since_epoch().count());
  }
  void BlockEnded() { --active_; }
  // Ends the upload: its requests stop, and `cause` (the first one given)
  // is what the upload returns.
  void GiveUp(Error cause) {
    {
      std::lock_guard lock(mu_);
      if (cause_) return;
      cause_ = std::move(cause);
    }
    stop_->store(true);
  }
  bool GivenUp() const { return stop_->load(); }
  Error Cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }
  // Gives up when the upload has stalled or is past its deadline.
  void Check() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point last{Clock::duration(lastProgress_.load())};
    if (active_.load() > 0 && now - last >= limits_.stall) {
      GiveUp(givenUp("no chunk of the upload was confirmed for " + std::to_string(seconds(limits_.stall)) +
                         " s; given up (the next run resumes it)",
                     ETIMEDOUT));
    } else if (now >= blocksDeadline()) {
      GiveUp(givenUp("the blocks of " + std::to_string(fsize_) + " bytes were not sent within " +
                         std::to_string(seconds(blocksTime())) + " s (at least " +
                         std::to_string(limits_.floorRate) + " bytes/s); given up",
                     ETIMEDOUT));
    }
  }
  // From now on requests are the join's.
  void Joining() { joining_.store(true); }
  void Stamp(http::Request& req) const {
    const Clock::time_point now = Clock::now();
    req.cancel = stop_;
    req.deadline = joining_.load()
                       ? now + limits_.requestBase + atRate(fsize_, limits_.joinRate)
                       : std::min(blocksDeadline(), now + limits_.requestBase + atRate(req.contentLength, limits_.floorRate));
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  milliseconds blocksTime() const { return limits_.stall + atRate(fsize_, limits_.floorRate); }
  Clock::time_point blocksDeadline() const {
    const Clock::rep d = deadline_.load();
    return d == kNone ? Clock::time_point::max() : Clock::time_point(Clock::duration(d));
  }

  const Limits limits_;
  const int64_t fsize_;
  std::atomic<Clock::rep> deadline_{kNone};  // of the blocks, once one started
  std::atomic<Clock::rep> lastProgress_;
  std::atomic<bool> joining_{false};
  std::atomic<int> active_{0};
  const std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  Error cause_;  // guarded by mu_
};

namespace {

// The process-wide worker pool: a bounded queue of tasks and the threads
// that run them, forever. Created on first use and never destroyed (the
// workers outlive every upload and end with the process).
class Pool {
 public:
  Pool(int workers, size_t capacity) : capacity_(capacity) {
    for (int i = 0; i < workers; ++i) std::thread([this] { Work(); }).detach();
  }
  // Waits while the queue is full.
  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return tasks_.size() < capacity_; });
    tasks_.push_back(std::move(task));
    notEmpty_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
        notFull_.notify_one();
      }
      task();
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

std::once_flag once;
Pool* tasks = nullptr;

void initWorkers() {
  std::call_once(once, [] {
    tasks = new Pool(settings.Workers, static_cast<size_t>(settings.TaskQsize));  // lives for the process
  });
}

// `size` bytes of the file from `off`, fed through a CRC-32 as they are read.
// A chunk may be sent twice (the service cuts the block back to the chunk's
// offset before it appends), so the transport may read it again from the
// start when its connection died unused; the CRC starts again with it.
class ChunkBody final : public http::ReplayableBody {
 public:
  ChunkBody(zio::ReaderAt& f, int64_t off, int64_t size, uLong* crc)
      : f_(f), start_(off), size_(size), off_(off), left_(size), crc_(crc), crc0_(*crc) {}
  bool Rewind() override {
    off_ = start_;
    left_ = size_;
    *crc_ = crc0_;
    return true;
  }
  zio::ReadResult Read(char* buf, size_t len) override {
    if (left_ == 0) return {0, zio::ErrEOF};
    const size_t want = std::min(len, static_cast<size_t>(left_));
    auto r = f_.ReadAt(buf, want, off_);
    if (r.n > 0) {
      *crc_ = crc32_z(*crc_, reinterpret_cast<const Bytef*>(buf), r.n);
      off_ += static_cast<int64_t>(r.n);
      left_ -= static_cast<int64_t>(r.n);
    }
    if (r.err == zio::ErrEOF && left_ > 0) return {r.n, zio::ErrUnexpectedEOF};  // the file shrank
    if (r.err == zio::ErrEOF) return {r.n, {}};
    return {r.n, r.err};
  }
  Error Close() override { return {}; }

 private:
  zio::ReaderAt& f_;
  const int64_t start_;
  const int64_t size_;
  int64_t off_;
  int64_t left_;
  uLong* crc_;
  const uLong crc0_;
};

void notifyNil(int, int, const BlkputRet&) {}
void notifyErrNil(int, int, const Error&) {}

// What one upload's block tasks share with it.
struct Upload {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // guarded by mu
  bool submitted = false;  // every block task queued; guarded by mu
  Error cause;  // first cause of the first block that failed; guarded by mu
  std::atomic<int> failures{0};
};

}  // namespace

void from_json(const nlohmann::json& j, BlkputRet& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "block reply is not an object", &j);
  auto member = [&](const char* k, auto& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) it->get_to(out);
  };
  // A number is taken only when it is a whole number that fits: converting
  // a float beyond the range is undefined, and a negative or too large
  // integer would wrap into a wrong offset.
  auto u32 = [&](const char* k, uint32_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    bool fits = false;
    if (it->is_number_unsigned()) {
      fits = it->get<uint64_t>() <= kMax;
    } else if (it->is_number_integer()) {
      fits = it->get<int64_t>() >= 0 && it->get<int64_t>() <= static_cast<int64_t>(kMax);
    } else if (it->is_number_float()) {
      const double d = it->get<double>();
      fits = d >= 0 && d <= kMax && std::floor(d) == d;  // false for NaN too
    } else {
      throw nlohmann::json::type_error::create(302, std::string(k) + " is not a number", &*it);
    }
    if (!fits) {
      throw nlohmann::json::out_of_range::create(406, std::string(k) + " is out of range", &*it);
    }
    out = it->is_number_float() ? static_cast<uint32_t>(it->get<double>()) : it->get<uint32_t>();
  };
  member("ctx", r.Ctx);
  member("checksum", r.Checksum);
  u32("crc32", r.Crc32);
  u32("offset", r.Offset);
  member("host", r.Host);
}

http::RoundTripResult Transport::RoundTrip(http::Request& req) {
  req.header.Set("Authorization", token_);
  if (!guard_) return transport_->RoundTrip(req);
  if (guard_->GivenUp()) {
    if (req.body) (void)req.body->Close();
    return {nullptr, guard_->Cause()};
  }
  guard_->Stamp(req);
  http::RoundTripResult r = transport_->RoundTrip(req);
  // A request stopped because the upload was given up fails with the cause.
  if (r.err && guard_->GivenUp()) r.err = guard_->Cause();
  return r;
}

rpc::Client NewClient(std::string_view token, std::shared_ptr<http::Transport> next) {
  if (!next) next = http::DefaultTransport();
  return rpc::Client(std::make_shared<Transport>(std::string(token), std::move(next)));
}

std::string encode(std::string_view s) { return base64::UrlEncode(s); }

Error Mkblock(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, int blockSize,
              std::unique_ptr<zio::ReadCloser> body, int size) {
  return c.CallWith(l, rpc::Into(&ret), conf::UP_HOST() + "/mkblk/" + std::to_string(blockSize),
                    "application/octet-stream", std::move(body), size);
}

namespace {

// The service names the host of a block's next chunk in its replies; the
// token and the file's bytes go there. It is followed only under the
// configured upload host's scheme, so a reply (or whoever forged it) cannot
// move an https upload to clear text, nor to anything but http(s).
Error checkHost(const std::string& host) {
  const std::string shown = url::Quote(host);
  const http::ParseResult next = http::ParseURL(host);
  if (next.err) return givenUp("refused the upload host " + shown + " that the service named: it is not an http or https URL");
  const http::ParseResult up = http::ParseURL(conf::UP_HOST());
  if (!up.err && next.url.scheme != up.url.scheme) {
    return givenUp("refused the upload host " + shown + " that the service named: the configured upload host uses " +
                   up.url.scheme + ", and uploads never change scheme");
  }
  return {};
}

// The retry policy for a chunk: a CRC the service got wrong, and a 2xx
// other than 200 (the service took the chunk but did not confirm it; the
// chunk is sent again from the verified context), are transient faults of
// the transfer like a reset; the rest as for every request.
retry::Verdict chunkVerdict(const Error& err) {
  if (err == ErrUnmatchedChecksum) return {true, std::chrono::milliseconds(-1)};
  if (const auto* e = rpc::AsErrorInfo(err); e && e->Code / 100 == 2) return {true, std::chrono::milliseconds(-1)};
  return retry::Classify(err);
}

// The same for a block: a 701 also starts the block again (from its first
// chunk), which may well succeed.
retry::Verdict blockVerdict(const Error& err) {
  if (const auto* e = rpc::AsErrorInfo(err); e && e->Code == 701) return {true, std::chrono::milliseconds(-1)};
  return chunkVerdict(err);
}

// ErrPutFailed with the first cause of the first block that failed.
class PutFailedError final : public ErrorObject {
 public:
  explicit PutFailedError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override {
    std::string text = ErrPutFailed.Text() + ": " + cause_.Text();
    // The service's own codes have no text of their own.
    if (const auto* e = rpc::AsErrorInfo(cause_)) {
      text += cause_.Text().empty() ? "status " + std::to_string(e->Code) : " (status " + std::to_string(e->Code) + ")";
    }
    return text;
  }
  int Code() const override { return cause_.Code(); }
  const Error& Cause() const { return cause_; }

 private:
  const Error cause_;
};

}  // namespace

bool IsPutFailed(const Error& err) { return err == ErrPutFailed || err.As<PutFailedError>() != nullptr; }

Error PutFailedCause(const Error& err) {
  const auto* e = err.As<PutFailedError>();
  return e != nullptr ? e->Cause() : Error();
}

Error Blockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret,
               std::unique_ptr<zio::ReadCloser> body, int size) {
  if (Error err = checkHost(ret.Host)) {
    if (body) (void)body->Close();
    return err;
  }
  const std::string url = ret.Host + "/bput/" + ret.Ctx + "/" + std::to_string(ret.Offset);
  return c.CallWith(l, rpc::Into(&ret), url, "application/octet-stream", std::move(body), size);
}

Error ResumableBlockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, zio::ReaderAt& f,
                        int blkIdx, int blkSize, const PutExtra& extra) {
  const int64_t offbase = int64_t{blkIdx} << kBlockBits;
  const int chunk = extra.ChunkSize;
  const auto notify = extra.Notify ? extra.Notify : notifyNil;

  if (ret.Ctx.empty()) {
    const int n = std::min(chunk, blkSize);
    uLong crc = crc32_z(0, nullptr, 0);
    Error err = Mkblock(c, l, ret, blkSize, std::make_unique<ChunkBody>(f, offbase, n, &crc), n);
    if (!err && (ret.Crc32 != crc || ret.Offset != static_cast<uint32_t>(n))) err = ErrUnmatchedChecksum;
    if (err) {
      // A context the first chunk did not verify under is never built on:
      // the block's next try starts it again.
      ret = BlkputRet{};
      return err;
    }
    notify(blkIdx, blkSize, ret);
  }

  while (ret.Offset < static_cast<uint32_t>(blkSize)) {
    const int n = std::min<int>(chunk, blkSize - static_cast<int>(ret.Offset));
    // The record the chunk is sent from. A failed try goes back to it, so a
    // chunk the service stored with a wrong CRC (or under a 2xx other than
    // 200) is sent again from the last verified context instead of being
    // built on; the chunk always lies inside the block.
    const BlkputRet verified = ret;
    for (int tries = extra.TryTimes;; --tries) {
      uLong crc = crc32_z(0, nullptr, 0);
      Error err = Blockput(c, l, ret, std::make_unique<ChunkBody>(f, offbase + verified.Offset, n, &crc), n);
      if (!err) {
        if (ret.Crc32 == crc) {
          notify(blkIdx, blkSize, ret);
          break;
        }
        log::Warn("ResumableBlockput: invalid checksum, retry");
        err = ErrUnmatchedChecksum;
      } else if (IsGivenUp(err)) {
        ret = verified;
        return err;
      } else if (const auto* e = rpc::AsErrorInfo(err); e && e->Code == 701) {
        ret.Ctx.clear();
        log::Warn("ResumableBlockput: invalid ctx, please retry");
        return err;
      } else {
        log::Warn("ResumableBlockput: bput failed -", err);
      }
      ret = verified;
      const retry::Verdict v = chunkVerdict(err);
      if (tries <= 1 || !v.retry) return err;
      log::Info("ResumableBlockput retrying ...");
      retry::Wait(extra.TryTimes - tries + 1, v);
    }
  }
  return {};
}

Error Mkfile(const rpc::Client& c, rpc::Logger* l, const rpc::Ret& ret, std::string_view key,
             bool hasKey, int64_t fsize, const PutExtra& extra) {
  std::string url = conf::UP_HOST() + "/mkfile/" + std::to_string(fsize);
  if (!extra.MimeType.empty()) url += "/mimeType/" + encode(extra.MimeType);
  if (hasKey) url += "/key/" + encode(key);
  for (const auto& [k, v] : extra.Params) url += "/" + k + "/" + encode(v);
  std::string body;
  if (extra.Progresses) {
    for (size_t i = 0; i < extra.Progresses->size(); ++i) {
      if (i > 0) body += ',';
      body += (*extra.Progresses)[i].Ctx;
    }
  }
  const auto len = static_cast<int>(body.size());
  std::unique_ptr<zio::ReadCloser> reader;
  if (len > 0) reader = std::make_unique<zio::StringReader>(std::move(body));
  return c.CallWith(l, ret, url, "application/octet-stream", std::move(reader), len);
}

namespace {

Error put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken, std::string_view key,
          bool hasKey, zio::ReaderAt& f, int64_t fsize, PutExtra* extra) {
  // Checked before any block is sent: the join would be refused at the end.
  if (hasKey && !url::ValidUtf8(key)) {
    return Error::Sys(EILSEQ, "resumable.Put: key " + url::Quote(key) + " is not valid UTF-8");
  }
  initWorkers();
  PutExtra none;
  if (!extra) extra = &none;
  const int64_t blockCount = (fsize + kBlockSize - 1) >> kBlockBits;
  if (!extra->Progresses) {
    extra->Progresses.emplace(static_cast<size_t>(blockCount));
  } else if (static_cast<int64_t>(extra->Progresses->size()) != blockCount) {
    return ErrInvalidPutProgress;
  }
  if (extra->ChunkSize <= 0) extra->ChunkSize = settings.ChunkSize;
  if (extra->TryTimes <= 0) extra->TryTimes = settings.TryTimes;
  if (!extra->Notify) extra->Notify = notifyNil;
  if (!extra->NotifyErr) extra->NotifyErr = notifyErrNil;

  const auto guard = std::make_shared<Guard>(GetLimits(), fsize);
  const rpc::Client c(std::make_shared<Transport>(std::string(uptoken), http::DefaultTransport(), guard));
  // What the block tasks use: the caller's settings, and its Notify behind
  // the one that tells the guard the upload moves.
  PutExtra blockExtra;
  blockExtra.ChunkSize = extra->ChunkSize;
  blockExtra.TryTimes = extra->TryTimes;
  blockExtra.Notify = [&guard, notify = extra->Notify](int i, int n, const BlkputRet& r) {
    guard->Progress();
    notify(i, n, r);
  };
  Upload up;
  // Watches the upload's time while its blocks go up (the caller may be
  // waiting for room in the queue meanwhile).
  std::thread watchdog([&] {
    const milliseconds period = std::clamp(GetLimits().stall / 20, milliseconds(10), milliseconds(1000));
    std::unique_lock lock(up.mu);
    while (!up.cv.wait_for(lock, period, [&] { return up.submitted && up.pending == 0; })) {
      lock.unlock();
      guard->Check();
      lock.lock();
    }
  });
  for (int64_t i = 0; i < blockCount; ++i) {
    const int blkIdx = static_cast<int>(i);
    const int blkSize = i == blockCount - 1 ? static_cast<int>(fsize - (i << kBlockBits))
                                             : static_cast<int>(kBlockSize);
    {
      std::lock_guard lock(up.mu);
      ++up.pending;
    }
    tasks->Submit([&, blkIdx, blkSize] {
      BlkputRet& progress = (*extra->Progresses)[static_cast<size_t>(blkIdx)];
      guard->BlockStarted();
      Error first;  // the block's first failure: often the telling one
      for (int tries = extra->TryTimes; !guard->GivenUp(); --tries) {
        Error err = ResumableBlockput(c, l, progress, f, blkIdx, blkSize, blockExtra);
        if (!err) break;
        if (!first) first = err;
        if (IsGivenUp(err)) guard->GiveUp(err);
        const retry::Verdict v = blockVerdict(err);
        if (tries > 1 && v.retry && !guard->GivenUp()) {
          log::Info("resumable.Put retrying ...");
          retry::Wait(extra->TryTimes - tries + 1, v);
          continue;
        }
        if (first == err || first.Text() == err.Text()) {
          log::Warn("resumable.Put", blkIdx, "failed:", err);
        } else {
          log::Warn("resumable.Put", blkIdx, "failed:", first, "; last try:", err);
        }
        extra->NotifyErr(blkIdx, blkSize, err);
        {
          std::lock_guard lock(up.mu);
          if (!up.cause) up.cause = first;
        }
        up.failures.fetch_add(1);
        break;
      }
      guard->BlockEnded();
      std::lock_guard lock(up.mu);
      if (--up.pending == 0) up.cv.notify_all();
    });
  }
  {
    std::unique_lock lock(up.mu);
    up.submitted = true;
    up.cv.notify_all();
    up.cv.wait(lock, [&] { return up.pending == 0; });
  }
  watchdog.join();
  if (guard->GivenUp()) return guard->Cause();
  if (up.failures.load() > 0) return Error(std::make_shared<PutFailedError>(up.cause));
  guard->Joining();
  return Mkfile(c, l, ret, key, hasKey, fsize, *extra);
}

}  // namespace

Error Put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken, std::string_view key,
          zio::ReaderAt& f, int64_t fsize, PutExtra* extra) {
  return put(l, ret, uptoken, key, true, f, fsize, extra);
}

}  // namespace zendry::api::resumable::io
