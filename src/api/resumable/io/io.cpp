#include "api/resumable/io/io.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cmath>
#include <limits>

#include "api/conf/conf.h"
#include "api/http/backoff.h"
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
class ChunkBody final : public zio::ReadCloser {
 public:
  ChunkBody(zio::ReaderAt& f, int64_t off, int64_t size, uLong* crc)
      : f_(f), off_(off), left_(size), crc_(crc) {}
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
  int64_t off_;
  int64_t left_;
  uLong* crc_;
};

void notifyNil(int, int, const BlkputRet&) {}
void notifyErrNil(int, int, const Error&) {}

// What one upload's block tasks share with it.
struct Upload {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // guarded by mu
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
  return transport_->RoundTrip(req);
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

Error Blockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret,
               std::unique_ptr<zio::ReadCloser> body, int size) {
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
      } else if (const auto* e = rpc::AsErrorInfo(err); e && e->Code == 701) {
        ret.Ctx.clear();
        log::Warn("ResumableBlockput: invalid ctx, please retry");
        return err;
      } else {
        log::Warn("ResumableBlockput: bput failed -", err);
      }
      ret = verified;
      if (tries <= 1) return err;
      log::Info("ResumableBlockput retrying ...");
      http::Backoff(extra.TryTimes - tries + 1);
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

  const rpc::Client c = NewClient(uptoken, nullptr);
  Upload up;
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
      for (int tries = extra->TryTimes;; --tries) {
        Error err = ResumableBlockput(c, l, progress, f, blkIdx, blkSize, *extra);
        if (!err) break;
        if (tries > 1) {
          log::Info("resumable.Put retrying ...");
          http::Backoff(extra->TryTimes - tries + 1);
          continue;
        }
        log::Warn("resumable.Put", blkIdx, "failed:", err);
        extra->NotifyErr(blkIdx, blkSize, err);
        up.failures.fetch_add(1);
        break;
      }
      std::lock_guard lock(up.mu);
      if (--up.pending == 0) up.cv.notify_all();
    });
  }
  {
    std::unique_lock lock(up.mu);
    up.cv.wait(lock, [&] { return up.pending == 0; });
  }
  if (up.failures.load() > 0) return ErrPutFailed;
  return Mkfile(c, l, ret, key, hasKey, fsize, *extra);
}

}  // namespace

Error Put(rpc::Logger* l, const rpc::Ret& ret, std::string_view uptoken, std::string_view key,
          zio::ReaderAt& f, int64_t fsize, PutExtra* extra) {
  return put(l, ret, uptoken, key, true, f, fsize, extra);
}

}  // namespace zendry::api::resumable::io
