/*
 * Tests Put and the block-reply decoding against FakeUpHost, an in-process block service that
 * makes itself the configured upload host while it lives. The fake records every request path and
 * the last Authorization header. It issues contexts that hold a block's bytes so far, and a
 * per-test hook can inject a status or spoil a reply's CRC or offset. Retry waits go to a sleeper
 * installed at static initialization, so tests drain them with TakeWaits before Put and count and
 * bound them after. Content is checked by comparing each joined object with the position-dependent
 * data it was read from.
 */
#include "api/resumable/io/io.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>

#include "api/conf/conf.h"
#include "api/retry/backoff.h"
#include "api/http/testserver.h"
#include "base/base64/base64.h"

namespace zendry::api::resumable::io {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// The waits between tries, recorded instead of slept for the whole program.
std::mutex waitsMu;
// Appended from worker threads, so every access holds waitsMu.
std::vector<milliseconds> waits;
// The comma expression runs SetSleeper while namespace-scope objects are initialized, so every
// test in the program records waits instead of sleeping; the bool exists only to carry that call.
const bool kSleeperInstalled = (retry::SetSleeper([](milliseconds d) {
                                  std::lock_guard lock(waitsMu);
                                  waits.push_back(d);
                                }),
                                true);

// Returns the waits recorded since the last call and empties the list; tests call it once before
// Put to discard waits left by earlier tests.
std::vector<milliseconds> TakeWaits() {
  std::lock_guard lock(waitsMu);
  return std::exchange(waits, {});
}

// crc32_z seeded with 0 gives the standard CRC-32 of s, the value the fake reports and the upload
// compares with its own.
uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Each byte depends on its position, so a chunk joined at the wrong offset or twice changes the
// content; e.g. i = 1 gives 7919 & 0xFF = 239, and i >> 13 adds nothing below 8192.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) ^ (i >> 13));
  return s;
}

class StringReaderAt final : public zio::ReaderAt {
 public:
  explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
  // A short read returns the bytes it got together with ErrEOF; e.g. 10 bytes, len 4, off 8 gives
  // n = 2 and ErrEOF, while off at or past the end gives 0 and ErrEOF.
  zio::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    if (off >= static_cast<int64_t>(s_.size())) return {0, zio::ErrEOF};
    const size_t n = std::min(len, s_.size() - static_cast<size_t>(off));
    memcpy(buf, s_.data() + off, n);
    return {n, n < len ? zio::ErrEOF : Error()};
  }

 private:
  std::string s_;
};

// A small block service: every context names the block's bytes so far, and
// any context it issued stays valid (a chunk may be sent again from an older
// one). A fault hook may answer a request instead, or spoil the CRC.
class FakeUpHost {
 public:
  // A default Fault means a normal answer; wrongOffset reports one byte more than was stored.
  struct Fault {
    int status = 0;         // answer with this status instead
    bool wrongCrc = false;  // store the chunk but report a wrong CRC
    bool wrongOffset = false;
  };
  using Hook = std::function<Fault(const std::string& path, int nth)>;

  // One handler serves all three request kinds; the destructor clears the upload host, so each
  // test case builds its own fake.
  FakeUpHost() {
    srv.svr.Post(R"(/(mkblk|bput|mkfile)/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    });
    srv.Start();
    conf::SetUpHost(srv.URL());
  }
  ~FakeUpHost() { conf::SetUpHost(""); }

  // Returns a copy taken under mu, so tests may read while workers are still sending.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
  int Count(std::string_view prefix) {
    int n = 0;
    for (const auto& p : Paths()) n += p.starts_with(prefix);
    return n;
  }

  http::testing::TestServer srv;
  std::mutex mu;
  // Called under mu with the path and the 1-based number of this request among all requests seen.
  Hook hook;                                  // guarded by mu
  std::vector<std::string> paths;             // guarded by mu
  std::map<std::string, std::string> ctxs;    // guarded by mu
  std::map<std::string, std::string> objects; // guarded by mu
  std::string lastAuth;                       // guarded by mu
  // Count only "/mkblk/" and "/bput/" requests; maxInFlight is the largest number seen inside the
  // handler at once.
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  // Each request sleeps this long before taking mu, so that concurrent requests overlap.
  std::chrono::milliseconds delay{0};

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Only block transfers count: another upload's join may overlap them.
    const bool block = req.path.starts_with("/mkblk/") || req.path.starts_with("/bput/");
    // now includes this request; a join gets 0, which never raises the maximum.
    const int now = block ? ++inFlight : 0;
    int seen = maxInFlight.load();
    // compare_exchange_weak reloads seen on failure, so the loop ends once maxInFlight holds now
    // or a larger value stored by another thread.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Fault f;
    std::lock_guard lock(mu);
    // The decrement comes after the sleep, so requests delayed together are counted together.
    if (block) --inFlight;
    paths.push_back(req.path);
    lastAuth = req.get_header_value("Authorization");
    if (hook) f = hook(req.path, static_cast<int>(paths.size()));
    if (f.status) {
      res.status = f.status;
      res.set_content(R"({"error":"injected"})", "application/json");
      return;
    }
    // The path after its second slash, e.g. "/bput/c3/16384" gives "c3/16384".
    const std::string rest = req.path.substr(req.path.find('/', 1) + 1);
    json reply;
    std::string data;
    if (req.path.starts_with("/mkblk/")) {
      data = req.body;
    } else if (req.path.starts_with("/bput/")) {
      const std::string ctx = rest.substr(0, rest.find('/'));
      const auto off = std::stoul(rest.substr(rest.find('/') + 1));
      auto it = ctxs.find(ctx);
      // An unknown context gets 701, the reply that makes the upload restart the block from its
      // first chunk.
      if (it == ctxs.end()) {
        res.status = 701;
        return;
      }
      // The offset must equal the bytes already stored under the context, or the chunk is refused
      // with 400.
      if (off != it->second.size()) {
        res.status = 400;
        return;
      }
      data = it->second + req.body;
    } else {
      // The join body lists contexts separated by commas; their bytes are concatenated in order,
      // and the size in the path must match the total.
      std::string joined;
      std::stringstream ss(req.body);
      for (std::string ctx; std::getline(ss, ctx, ',');) joined += ctxs.at(ctx);
      if (std::to_string(joined.size()) != rest.substr(0, rest.find('/'))) {
        res.status = 400;
        return;
      }
      // The key is the segment after "/key/", up to the next slash or the end of the path.
      const size_t k = req.path.find("/key/");
      std::string key;
      EXPECT_TRUE(base64::UrlDecode(req.path.substr(k + 5, req.path.find('/', k + 5) - k - 5), &key));
      objects[key] = joined;
      res.set_content(R"({"hash":"x"})", "application/json");
      return;
    }
    // Names run c0, c1, … in issue order and are never removed, so a chunk may be resent from any
    // older context.
    const std::string ctx = "c" + std::to_string(ctxs.size());
    ctxs[ctx] = data;
    reply["ctx"] = ctx;
    reply["checksum"] = "";
    // The CRC covers only this chunk's body; wrongCrc flips its low bit.
    reply["crc32"] = Crc(req.body) ^ (f.wrongCrc ? 1u : 0u);
    reply["offset"] = data.size() + (f.wrongOffset ? 1 : 0);
    // The fake's own URL, so further chunks return here under the same scheme.
    reply["host"] = srv.URL();
    res.set_content(reply.dump(), "application/json");
  }
};

// The path segment Put appends for a key.
std::string Key(std::string_view k) { return "/key/" + base64::UrlEncode(k); }

// The numbers of a block reply are taken only when they are whole and fit
// in 32 bits; anything else is a decoding error, never a converted value.
TEST(ResumableTest, BlockReplyNumbersAreCheckedBeforeConverting) {
  struct Case {
    const char* reply;
    bool ok;
    uint32_t offset;
  };
  // Each case starts from Offset 7; an ok case expecting 7 shows that a null member left the field
  // unchanged.
  const Case cases[] = {
      {R"({"offset": 0})", true, 0},
      {R"({"offset": 4294967295})", true, 4294967295u},
      {R"({"offset": 1024.0})", true, 1024},
      {R"({"offset": null})", true, 7},  // left out: kept
      {R"({"offset": -1})", false, 7},
      {R"({"offset": 4294967296})", false, 7},
      {R"({"offset": 18446744073709551615})", false, 7},
      {R"({"offset": -9223372036854775808})", false, 7},
      {R"({"offset": 1e300})", false, 7},
      {R"({"offset": -1e300})", false, 7},
      {R"({"offset": 1.5})", false, 7},
      {R"({"offset": "12"})", false, 7},
      {R"({"crc32": 4294967296})", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    BlkputRet r;
    r.Offset = 7;
    const Error err = rpc::Into(&r)(json::parse(c.reply));
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.Text();
    if (c.ok) { EXPECT_EQ(r.Offset, c.offset); }
  }
}

TEST(ResumableTest, BlockAndChunkRequests) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> mkblk;  // in any order
    int bputs;
  };
  // With 256 KiB chunks a full 4 MiB block is one mkblk plus 15 bputs; one byte more adds a second
  // block of 1 byte, sent as a lone mkblk; blocks run in parallel, hence the sort.
  const Case cases[] = {
      {"one full block", 4194304, {"/mkblk/4194304"}, 15},
      {"one byte over", 4194305, {"/mkblk/4194304", "/mkblk/1"}, 15},
      {"small file", 1000, {"/mkblk/1000"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpHost up;
    const std::string data = Pattern(c.size);
    StringReaderAt f(data);
    // A null extra makes Put use its defaults.
    ASSERT_FALSE(Put(nullptr, nullptr, "tok", "a/b", f, c.size, nullptr));
    std::vector<std::string> mkblk;
    for (const auto& p : up.Paths()) {
      if (p.starts_with("/mkblk/")) mkblk.push_back(p);
    }
    std::sort(mkblk.begin(), mkblk.end());
    auto want = c.mkblk;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(mkblk, want);
    EXPECT_EQ(up.Count("/bput/"), c.bputs);
    EXPECT_EQ(up.Paths().back(), "/mkfile/" + std::to_string(c.size) + Key("a/b"));
    EXPECT_EQ(up.lastAuth, "UpToken tok");
    std::lock_guard lock(up.mu);
    EXPECT_TRUE(up.objects["a/b"] == data);
  }
}

TEST(ResumableTest, EmptyFileJoinsNothing) {
  FakeUpHost up;
  StringReaderAt f("");
  PutExtra extra;
  extra.MimeType = "text/plain";
  extra.Params = {{"x", "v"}};
  ASSERT_FALSE(Put(nullptr, nullptr, "tok", "e", f, 0, &extra));
  // No block request at all; mimeType comes before the key and the params after it.
  EXPECT_EQ(up.Paths(), std::vector<std::string>{"/mkfile/0/mimeType/" + base64::UrlEncode("text/plain") + Key("e") +
                                                 "/x/" + base64::UrlEncode("v")});
  std::lock_guard lock(up.mu);
  EXPECT_EQ(up.objects["e"], "");
}

TEST(ResumableTest, WrongProgressCountSendsNothing) {
  FakeUpHost up;
  StringReaderAt f(Pattern(10));
  PutExtra extra;
  // A 10-byte file is one block, so two records are the wrong count.
  extra.Progresses.emplace(2);
  Error err = Put(nullptr, nullptr, "tok", "k", f, 10, &extra);
  EXPECT_EQ(err, ErrInvalidPutProgress);
  EXPECT_EQ(err.Text(), "invalid put progress");
  EXPECT_TRUE(up.Paths().empty());
}

TEST(ResumableTest, RecoveriesKeepTheContentRight) {
  struct Case {
    const char* name;
    FakeUpHost::Hook hook;
    int mkblks;  // "/mkblk/" requests expected
  };
  // 100000 bytes in 16 KiB chunks make one block of 7 chunks (6 × 16384 + 1696); nth counts
  // requests, so nth 3 is the second bput.
  const Case cases[] = {
      {"701 restarts the block",
       [](const std::string& p, int nth) { return FakeUpHost::Fault{nth == 3 ? 701 : 0}; }, 2},
      {"mkblk offset mismatch is retried",
       [](const std::string& p, int nth) { return FakeUpHost::Fault{0, false, nth == 1}; }, 2},
      {"mkblk CRC mismatch is retried",
       [](const std::string& p, int nth) { return FakeUpHost::Fault{0, nth == 1, false}; }, 2},
      {"bput CRC mismatch resent from the verified context",
       [](const std::string& p, int nth) { return FakeUpHost::Fault{0, nth == 2 || nth == 4, false}; }, 1},
      {"5xx on a chunk is retried", [](const std::string& p, int nth) { return FakeUpHost::Fault{nth == 2 ? 503 : 0}; },
       1},
      {"2xx other than 200 on a chunk is retried",
       [](const std::string& p, int nth) { return FakeUpHost::Fault{nth == 3 ? 201 : 0}; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeWaits();
    FakeUpHost up;
    up.hook = c.hook;
    const std::string data = Pattern(100000);
    StringReaderAt f(data);
    PutExtra extra;
    extra.ChunkSize = 16384;
    std::atomic<int> notified{0};
    extra.Notify = [&](int, int, const BlkputRet&) { ++notified; };
    ASSERT_FALSE(Put(nullptr, nullptr, "tok", "k", f, data.size(), &extra));
    EXPECT_EQ(up.Count("/mkblk/"), c.mkblks);
    // At least one per chunk; a restarted block confirms its chunks again.
    EXPECT_GE(notified.load(), 7);  // one per confirmed chunk
    // One wait per failed try (the "bput" case fails two chunks once each),
    // each of a first retry's length.
    const std::vector<milliseconds> w = TakeWaits();
    EXPECT_EQ(w.size(), std::string_view(c.name).starts_with("bput CRC") ? 2u : 1u);
    for (milliseconds d : w) {
      // Each wait lies between the retry module's first-retry delay and kBackoffBase.
      EXPECT_GE(d, retry::BackoffDelay(1, 0));
      EXPECT_LE(d, retry::kBackoffBase);
    }
    std::lock_guard lock(up.mu);
    EXPECT_TRUE(up.objects["k"] == data);
  }
}

TEST(ResumableTest, FailedBlockStopsTheJoinAndResumes) {
  FakeUpHost up;
  // Every request for the second block fails.
  up.hook = [](const std::string& p, int) { return FakeUpHost::Fault{p == "/mkblk/5" ? 500 : 0}; };
  // Block 0 is a full 4 MiB sent in four 1 MiB chunks; block 1 holds 5 bytes and always gets 500
  // on its mkblk.
  const std::string data = Pattern(4194304 + 5);
  StringReaderAt f(data);
  PutExtra extra;
  extra.ChunkSize = 1 << 20;
  std::mutex mu;
  std::vector<int> failed;
  extra.NotifyErr = [&](int idx, int size, const Error& err) {
    std::lock_guard lock(mu);
    failed.push_back(idx);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(rpc::AsErrorInfo(err)->Code, 500);
  };
  TakeWaits();
  Error err = Put(nullptr, nullptr, "tok", "k", f, data.size(), &extra);
  EXPECT_TRUE(IsPutFailed(err));
  EXPECT_EQ(rpc::AsErrorInfo(PutFailedCause(err))->Code, 500);
  // Three tries, two waits between them, the second about twice the first.
  const std::vector<milliseconds> w = TakeWaits();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_LE(w[0], milliseconds(500));
  EXPECT_GE(w[1], milliseconds(500));
  EXPECT_LE(w[1], milliseconds(1000));
  EXPECT_EQ(err.Text(), "resumable put failed: injected (status 500)");
  EXPECT_EQ(failed, std::vector<int>{1});
  EXPECT_EQ(up.Count("/mkfile/"), 0);
  EXPECT_EQ(up.Count("/mkblk/5"), 3);  // the block task's three tries
  // Block 0 was fully confirmed; block 1 never got a context.
  EXPECT_EQ((*extra.Progresses)[0].Offset, 4194304u);
  EXPECT_EQ((*extra.Progresses)[1].Ctx, "");

  // The same extra resumes: only the failed block is sent again.
  {
    std::lock_guard lock(up.mu);
    // Cleared under mu because Handle reads the hook under mu.
    up.hook = nullptr;
  }
  const int before = up.Count("/mkblk/4194304");
  ASSERT_FALSE(Put(nullptr, nullptr, "tok", "k", f, data.size(), &extra));
  // An unchanged count shows that block 0 was not sent again on resume.
  EXPECT_EQ(up.Count("/mkblk/4194304"), before);
  std::lock_guard lock(up.mu);
  EXPECT_TRUE(up.objects["k"] == data);
}

TEST(ResumableTest, FinalRepliesEndTheBlockAtOnceAndTheFirstCauseIsReturned) {
  struct Case {
    const char* name;
    std::vector<int> replies;  // to the second block's "/mkblk/", in order
    int mkblks;                // of that block
    size_t waits;
    std::string text;
  };
  // A final status gets one try and no wait; after a 503 the 400 still ends the block, but the
  // reported cause is the first one.
  const Case cases[] = {
      {"400", {400}, 1, 0, "resumable put failed: injected (status 400)"},
      {"401 wrong token", {401}, 1, 0, "resumable put failed: injected (status 401)"},
      {"403 scope", {403}, 1, 0, "resumable put failed: injected (status 403)"},
      {"a 503, then a 400: the 503 is the cause", {503, 400}, 2, 1,
       "resumable put failed: injected (status 503)"},
      {"the service's own code", {612}, 1, 0, "resumable put failed: injected (status 612)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpHost up;
    // Shared so that every copy of the hook advances the same counter.
    auto seen = std::make_shared<std::atomic<size_t>>(0);
    up.hook = [seen, replies = c.replies](const std::string& p, int) {
      if (p != "/mkblk/5") return FakeUpHost::Fault{0};
      const size_t i = seen->fetch_add(1);
      return FakeUpHost::Fault{i < replies.size() ? replies[i] : 0};
    };
    const std::string data = Pattern(4194304 + 5);
    StringReaderAt f(data);
    PutExtra extra;
    extra.ChunkSize = 1 << 20;
    TakeWaits();
    Error err = Put(nullptr, nullptr, "tok", "k", f, data.size(), &extra);
    EXPECT_TRUE(IsPutFailed(err)) << err.Text();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(up.Count("/mkblk/5"), c.mkblks);
    EXPECT_EQ(up.Count("/mkfile/"), 0);
    EXPECT_EQ(TakeWaits().size(), c.waits);
  }
}

TEST(ResumableTest, AtMostFourBlocksInTransfer) {
  // Two uploads of four blocks each (three full blocks and 100 bytes) overlap through the delay;
  // at most 4 in flight shows that both uploads share the process-wide pool of 4 workers, and at
  // least 2 shows that blocks did run in parallel.
  FakeUpHost up;
  up.delay = std::chrono::milliseconds(30);
  const std::string data = Pattern(3 * 4194304 + 100);
  std::vector<std::thread> uploads;
  std::atomic<int> failures{0};
  for (int u = 0; u < 2; ++u) {
    uploads.emplace_back([&, u] {
      StringReaderAt f(data);
      PutExtra extra;
      extra.ChunkSize = 2 << 20;
      if (Put(nullptr, nullptr, "tok", "k" + std::to_string(u), f, data.size(), &extra)) ++failures;
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(up.maxInFlight.load(), 4);
  EXPECT_GE(up.maxInFlight.load(), 2);
  std::lock_guard lock(up.mu);
  EXPECT_TRUE(up.objects["k0"] == data);
  EXPECT_TRUE(up.objects["k1"] == data);
}

}  // namespace
}  // namespace zendry::api::resumable::io
