// The cloud client and the bucket storage against the real vornad.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/conf/conf.h"
#include "api/retry/backoff.h"
#include "api/http/http.h"
#include "api/http/testlisteners_posix.h"
#include "api/http/testserver.h"
#include "api/io/io.h"
#include "api/resumable/io/io.h"
#include "api/rpc/rpc.h"
#include "api/rs/rs.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/all/all.h"
#include "stg/stg.h"
#include "stg/vorna/vorna.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"
#include "vornad_proc.h"

extern char** environ;

namespace zendry::cloudtest {
namespace {

// The travix program under test (a Windows build of it when the test run
// asks for one, see testutil::BuiltProgram).
std::string TravixPath() { return testutil::BuiltProgram("src/apps/travix/travix"); }

const std::string kBucket = "bkt";
const digest::Mac kMac{kAccessKey, kSecretKey};

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string VornaAddress(const std::string& extra, const std::string& secret = kSecretKey) {
  return "vorna:bucket=" + kBucket + extra + "&access_key=" + kAccessKey + "&secret_key=" + secret;
}

// Collects what the process-wide logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : w_(std::make_shared<Locked>()) { log::SetOutput(w_); }
  ~LogCapture() { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  std::string Text() {
    std::lock_guard lock(w_->mu);
    return w_->out;
  }

 private:
  struct Locked final : io::Writer {
    Error Write(std::string_view d) override {
      std::lock_guard lock(mu);
      out.append(d);
      return {};
    }
    std::mutex mu;
    std::string out;
  };
  std::shared_ptr<Locked> w_;
};

// A certificate authority of the tests' own and vornad's certificate, made
// once per run; `other` is an authority that signed nothing vornad serves.
struct Certs {
  vornad_test::TestCA ours, other;
};

const Certs& TestCerts() {
  static testutil::TempDir dir;
  static const Certs certs = [] {
    Certs c;
    const std::string a = vornad_test::MakeTestCA(dir.path(), "ours", &c.ours);
    const std::string b = vornad_test::MakeTestCA(dir.path(), "other", &c.other);
    EXPECT_EQ(a + b, "");
    return c;
  }();
  return certs;
}

class CloudFixture : public ::testing::Test {
 protected:
  // Starts vornad (over HTTPS when tls_, trusting its authority) and points
  // both hosts of the client at it.
  void Serve(std::vector<std::string> extra = {}) {
    srv_ = std::make_unique<Vornad>(std::move(extra), tls_ ? &TestCerts().ours : nullptr);
    ASSERT_TRUE(srv_->ok());
    conf::SetUpHost(srv_->URL());
    conf::SetRsHost(srv_->URL());
    http::SetCAFile(tls_ ? TestCerts().ours.caFile : "");
  }
  void TearDown() override {
    conf::SetUpHost("");
    conf::SetRsHost("");
    http::SetCAFile("");
  }

  // Stops vornad and starts another on its data folder (its blocks first
  // removed with `loseBlocks`), pointing the client at it.
  void Restart(bool loseBlocks) {
    srv_->Stop();
    if (loseBlocks) {
      for (const auto& e : std::filesystem::directory_iterator(srv_->Data() + "/blocks")) {
        std::filesystem::remove(e.path());
      }
    }
    old_.push_back(std::move(srv_));  // keeps the data folder
    srv_ = std::make_unique<Vornad>(std::vector<std::string>{}, tls_ ? &TestCerts().ours : nullptr,
                                    old_.back()->Data());
    ASSERT_TRUE(srv_->ok());
    conf::SetUpHost(srv_->URL());
    conf::SetRsHost(srv_->URL());
  }

  std::string Token(const std::string& key, const digest::Mac& mac = kMac) {
    rs::PutPolicy p;
    p.Scope = kBucket + ":" + key;
    return p.Token(&mac);
  }

  // Writes `data` to a local folder and uploads it through the bucket
  // storage opened at `address`, reading it as the local storage opens it.
  Error PutThroughStorage(const std::string& address, const std::string& key, const std::string& data) {
    testutil::WriteFile(dir_.Sub("src/" + key), data);
    stg::RegisterBuiltins();
    auto src = stg::OpenSource(dir_.Sub("src"));
    EXPECT_FALSE(src.err) << src.err.Text();
    auto dest = stg::OpenDest(address);
    EXPECT_FALSE(dest.err) << dest.err.Text();
    if (src.err || dest.err) return Error::New("open failed");
    auto f = src.src->Open(key);
    EXPECT_FALSE(f.err) << f.err.Text();
    auto entry = std::make_shared<proto::Entry>(proto::Entry{key, static_cast<int64_t>(data.size()), 0, ""});
    Error err = dest.dest->Put(entry, *f.stream, "application/octet-stream");
    (void)f.stream->Close();
    return err;
  }

  bool tls_ = false;
  testutil::TempDir dir_;
  std::unique_ptr<Vornad> srv_;
  std::vector<std::unique_ptr<Vornad>> old_;
};

// The tests below run over plain HTTP and over HTTPS.
class CloudTest : public CloudFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { tls_ = GetParam(); }
};

std::string SchemeName(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Https" : "Http"; }
INSTANTIATE_TEST_SUITE_P(Scheme, CloudTest, ::testing::Bool(), SchemeName);

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_P(CloudTest, FormUploadWithCrc) {
  Serve();
  const std::string data = Pattern(300000);
  io::StringReader r(data);
  api::io::PutExtra extra;
  extra.MimeType = "text/plain";
  extra.CheckCrc = 1;
  extra.Crc32 = Crc(data);
  ASSERT_FALSE(api::io::Put(nullptr, nullptr, Token("dir/a.txt"), "dir/a.txt", r, &extra));
  EXPECT_TRUE(srv_->Cat(kBucket, "dir/a.txt") == data);
  auto st = rs::New(&kMac).Stat(nullptr, kBucket, "dir/a.txt");
  ASSERT_FALSE(st.err) << st.err.Text();
  EXPECT_EQ(st.entry.Fsize, 300000);
  EXPECT_EQ(st.entry.MimeType, "text/plain");

  // A CRC that does not match the data is refused and nothing is stored.
  io::StringReader again(data);
  extra.Crc32 ^= 1;
  Error err = api::io::Put(nullptr, nullptr, Token("dir/b.txt"), "dir/b.txt", again, &extra);
  ASSERT_NE(rpc::AsErrorInfo(err), nullptr) << err.Text();
  EXPECT_GE(rpc::AsErrorInfo(err)->Code, 400);
  bool found = true;
  srv_->Cat(kBucket, "dir/b.txt", &found);
  EXPECT_FALSE(found);
}

TEST_P(CloudTest, MultiBlockUploadThroughTheStorage) {
  Serve();
  const std::string data = Pattern(9 * 1024 * 1024 + 5);
  ASSERT_FALSE(PutThroughStorage(VornaAddress("&key_prefix=p%2F&threshold=1000"), "big.bin", data));
  EXPECT_TRUE(srv_->Cat(kBucket, "p/big.bin") == data);
  const std::string log = srv_->Log();
  EXPECT_EQ(Count(log, " /mkblk/4194304 "), 2) << log;
  EXPECT_EQ(Count(log, " /mkblk/1048581 "), 1);
  EXPECT_EQ(Count(log, " /mkfile/9437189/"), 1);
  // At the threshold itself the form upload serves.
  ASSERT_FALSE(PutThroughStorage(VornaAddress("&threshold=1000"), "small.bin", Pattern(1000)));
  EXPECT_EQ(Count(srv_->Log(), "POST / "), 1);
  EXPECT_TRUE(srv_->Cat(kBucket, "small.bin") == Pattern(1000));
}

TEST_P(CloudTest, BlockUploadRecoversFromFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string clientLog;   // what the client logs on the way
    std::string serverLog;   // what the server answered once
  };
  const Case cases[] = {
      {"701 restarts the block", {"--bput-701", "3"}, "invalid ctx, please retry", "-> 701"},
      {"5xx is retried", {"--fail-every", "10"}, "retrying", "-> 503"},
      {"wrong CRC is detected and resent", {"--bad-crc", "2,7"}, "invalid checksum, retry", "/bput/"},
      {"dropped reply is retried", {"--drop", "5"}, "retrying", "(dropped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.flags);
    LogCapture capture;
    const std::string data = Pattern(9 * 1024 * 1024 + 5, 7);
    Error err = PutThroughStorage(VornaAddress("&threshold=1000"), "f.bin", data);
    ASSERT_FALSE(err) << errors::Detail(err);
    EXPECT_TRUE(srv_->Cat(kBucket, "f.bin") == data);
    EXPECT_NE(capture.Text().find(c.clientLog), std::string::npos) << capture.Text();
    EXPECT_NE(srv_->Log().find(c.serverLog), std::string::npos);
  }
}

TEST_P(CloudTest, ResourceOperations) {
  Serve();
  for (const char* k : {"a", "b"}) {
    io::StringReader r(std::string("content of ") + k);
    ASSERT_FALSE(api::io::Put(nullptr, nullptr, Token(k), k, r, nullptr));
  }
  const rs::Client c = rs::New(&kMac);
  ASSERT_FALSE(c.Copy(nullptr, kBucket, "a", kBucket, "c"));
  EXPECT_EQ(srv_->Cat(kBucket, "c"), "content of a");

  stg::RegisterBuiltins();
  auto dest = stg::OpenDest(VornaAddress(""));
  ASSERT_FALSE(dest.err);
  ASSERT_FALSE(dest.dest->Move("a", "d"));
  EXPECT_EQ(srv_->Cat(kBucket, "d"), "content of a");
  EXPECT_EQ(dest.dest->Move("d", "b"), proto::ErrEntryExists);
  EXPECT_EQ(dest.dest->Move("gone", "e"), proto::ErrNoSuchEntry);
  EXPECT_EQ(dest.dest->Delete("gone"), proto::ErrNoSuchEntry);
  ASSERT_FALSE(dest.dest->Delete("d"));

  auto st = c.BatchStat(nullptr, {{kBucket, "b"}, {kBucket, "d"}});
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0].Code, 200);
  EXPECT_EQ(st.items[0].Data.Fsize, 12);
  EXPECT_EQ(st.items[1].Code, 612);
  ASSERT_NE(rpc::AsErrorInfo(st.err), nullptr);
  EXPECT_EQ(rpc::AsErrorInfo(st.err)->Code, 298);

  auto del = c.BatchDelete(nullptr, {{kBucket, "b"}, {kBucket, "c"}});
  ASSERT_FALSE(del.err) << del.err.Text();
  ASSERT_EQ(del.items.size(), 2u);
  auto mv = c.BatchMove(nullptr, {{{kBucket, "b"}, {kBucket, "x"}}});
  ASSERT_EQ(mv.items.size(), 1u);
  EXPECT_EQ(mv.items[0].Code, 612);
  EXPECT_EQ(srv_->Ls(kBucket), "");
}

TEST_P(CloudTest, WrongSecretKeyIsRejected) {
  Serve();
  const digest::Mac wrong{kAccessKey, "not-the-secret"};
  auto st = rs::New(&wrong).Stat(nullptr, kBucket, "a");
  ASSERT_NE(rpc::AsErrorInfo(st.err), nullptr) << st.err.Text();
  EXPECT_EQ(rpc::AsErrorInfo(st.err)->Code, 401);

  io::StringReader r("x");
  Error err = api::io::Put(nullptr, nullptr, Token("a", wrong), "a", r, nullptr);
  ASSERT_NE(rpc::AsErrorInfo(err), nullptr) << err.Text();
  EXPECT_EQ(rpc::AsErrorInfo(err)->Code, 401);

  // The storage passes the refusal on untranslated, and no text shows the key.
  err = PutThroughStorage(VornaAddress("&threshold=1000", "not-the-secret"), "big", Pattern(5000));
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Detail(err).find("not-the-secret"), std::string::npos);
  bool found = true;
  srv_->Cat(kBucket, "big", &found);
  EXPECT_FALSE(found);
}

TEST_P(CloudTest, TravixRunIntoBucket) {
  Serve();
  LogCapture capture;
  log::SetOutputLevel(log::LevelDebug);
  const std::string big = Pattern(2 * 1024 * 1024 + 3, 3);
  testutil::WriteFile(dir_.Sub("src/small.txt"), "small");
  testutil::WriteFile(dir_.Sub("src/big.bin"), big);
  testutil::WriteFile(dir_.Sub("src/sub/x.txt"), "x");
  testutil::TempDir state;
  stg::RegisterBuiltins();
  travix::Config cfg;
  cfg.StateRootDir = state.path();
  cfg.SyncSrc = dir_.Sub("src");
  cfg.SyncDest = VornaAddress("&key_prefix=home%2F");
  cfg.Deletable = true;
  Error err = travix::Run(cfg);
  ASSERT_FALSE(err) << errors::Detail(err);
  EXPECT_EQ(srv_->Cat(kBucket, "home/small.txt"), "small");
  EXPECT_EQ(srv_->Cat(kBucket, "home/sub/x.txt"), "x");
  EXPECT_TRUE(srv_->Cat(kBucket, "home/big.bin") == big);
  EXPECT_EQ(Count(srv_->Log(), " /mkblk/"), 1);  // the big file went up in blocks

  // A rename and a delete follow on the next run.
  ASSERT_EQ(::rename(dir_.Sub("src/small.txt").c_str(), dir_.Sub("src/renamed.txt").c_str()), 0);
  ASSERT_EQ(::unlink(dir_.Sub("src/sub/x.txt").c_str()), 0);
  err = travix::Run(cfg);
  ASSERT_FALSE(err) << errors::Detail(err);
  EXPECT_EQ(srv_->Cat(kBucket, "home/renamed.txt"), "small");
  bool found = true;
  srv_->Cat(kBucket, "home/small.txt", &found);
  EXPECT_FALSE(found);
  srv_->Cat(kBucket, "home/sub/x.txt", &found);
  EXPECT_FALSE(found);
  log::SetOutputLevel(log::LevelInfo);
  EXPECT_EQ(capture.Text().find(kSecretKey), std::string::npos);
}

// Uploads and management calls to a host whose connections never open give
// up after the no-progress limit (shortened here), by every path, within the
// tries they have; the waits between tries are recorded, not slept.
TEST_F(CloudFixture, ConnectThatNeverCompletesGivesUp) {
  http::testing::BlackHole hole;
  ASSERT_TRUE(hole.ok());
  conf::SetUpHost(hole.URL());
  conf::SetRsHost(hole.URL());
  const auto limit = http::NoProgressLimit();
  http::SetNoProgressLimit(std::chrono::seconds(1));
  std::atomic<int> waits{0};
  retry::SetSleeper([&](std::chrono::milliseconds) { ++waits; });
  struct Case {
    const char* name;
    size_t size;  // of a file put through the storage; 0: a delete
  };
  const Case cases[] = {{"block upload", 2 * 1024 * 1024}, {"form upload", 1000}, {"delete", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits = 0;
    const auto start = std::chrono::steady_clock::now();
    Error err;
    if (c.size > 0) {
      err = PutThroughStorage(VornaAddress(""), std::string("f") + c.name, Pattern(c.size));
    } else {
      stg::RegisterBuiltins();
      auto dest = stg::OpenDest(VornaAddress(""));
      ASSERT_FALSE(dest.err);
      err = dest.dest->Delete("x");
    }
    ASSERT_TRUE(err);
    // Three tries by every path (a connection that never opens is worth
    // another try), each a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(waits.load(), 2);
  }
  retry::SetSleeper(nullptr);
  http::SetNoProgressLimit(limit);
}

// The host a block reply names is followed only under the configured
// scheme: an https configuration never sends the token or a byte of the file
// to a plain listener, and nothing but http(s) is followed. The upload fails
// at once (no tries, no waits), naming the refused host, and stores nothing.
TEST_F(CloudFixture, ReplyHostsNeverChangeTheScheme) {
  http::testing::SilentListener plain(/*read=*/true);
  ASSERT_TRUE(plain.ok());
  struct Case {
    const char* name;
    bool tls;
    std::string host;  // what vornad names as the host of the next chunk
  };
  const Case cases[] = {
      {"https configured, http named", true, plain.URL()},
      {"https configured, upper-case HTTP named", true, "HTTP://127.0.0.1:" + std::to_string(plain.port())},
      {"http configured, ftp named", false, "ftp://127.0.0.1:" + std::to_string(plain.port())},
      {"https configured, no scheme", true, "127.0.0.1:" + std::to_string(plain.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_ = c.tls;
    Serve({"--up-host", c.host});
    const auto start = std::chrono::steady_clock::now();
    const Error err = PutThroughStorage(VornaAddress(""), "f.bin", Pattern(2 * 1024 * 1024 + 1));
    ASSERT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(err.Text().find("refused the upload host \"" + c.host + "\""), std::string::npos) << err.Text();
    bool found = true;
    srv_->Cat(kBucket, "f.bin", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(Count(srv_->Log(), "/bput/"), 0);
  }
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_EQ(plain.bytes(), 0);
}

// An upload host that accepts connections and never reads: each request
// ends by its deadline (not after a minute without progress, tried again
// and again), and the whole upload gives up once none of its chunks was
// confirmed for the stall limit, stopping its other blocks at once. The
// limits are shortened here; the defaults bound a 20 MiB file to 90 s.
TEST_F(CloudFixture, UploadHostThatNeverReadsEndsTheUploadInBoundedTime) {
  namespace rio = api::resumable::io;
  http::testing::SilentListener hole(/*read=*/false);
  ASSERT_TRUE(hole.ok());
  conf::SetUpHost(hole.URL());
  const rio::Limits defaults = rio::GetLimits();
  retry::SetSleeper([](std::chrono::milliseconds) {});
  struct Case {
    const char* name;
    std::chrono::milliseconds requestBase, stall;
    int64_t floorRate;
    const char* want;  // in the error, or in the log when the result is the generic failure
    int mostConnections;
  };
  const Case cases[] = {
      // Every block's first chunk hangs until the upload is given up.
      {"the upload stalls", std::chrono::seconds(30), std::chrono::seconds(2), 16384,
       "no chunk of the upload was confirmed for 2 s", 4},
      // Each request ends at its deadline; the blocks fail on their tries.
      {"each request has a deadline", std::chrono::milliseconds(500), std::chrono::seconds(60),
       int64_t{1} << 30, "not done by its deadline", 5 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rio::Limits l = defaults;
    l.requestBase = c.requestBase;
    l.stall = c.stall;
    l.floorRate = c.floorRate;
    rio::SetLimits(l);
    const int before = hole.connections();
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const Error err = PutThroughStorage(VornaAddress(""), "big.bin", Pattern(20 * 1024 * 1024));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE((err.Text() + capture.Text()).find(c.want), std::string::npos) << err.Text();
    EXPECT_LE(hole.connections() - before, c.mostConnections);
  }
  rio::SetLimits(defaults);
  retry::SetSleeper(nullptr);
}

class CloudJobTest : public CloudTest {
 protected:
  Error RunJob() {
    stg::RegisterBuiltins();
    travix::Config cfg;
    cfg.StateRootDir = state_.path();
    cfg.SyncSrc = dir_.Sub("src");
    cfg.SyncDest = VornaAddress("");
    return travix::Run(cfg);
  }
  testutil::TempDir state_;
};
INSTANTIATE_TEST_SUITE_P(Scheme, CloudJobTest, ::testing::Bool(), SchemeName);

// The service stores UTF-8 keys only. A name that is not UTF-8 is refused
// before any of its bytes go up, by either upload path, naming the file
// escaped; the job goes on with the rest, and the next job sends nothing.
TEST_P(CloudJobTest, KeysThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  Serve();
  LogCapture capture;
  testutil::WriteFile(dir_.Sub("src/ok.txt"), "ok");
  testutil::WriteFile(dir_.Sub("src/bad\xff.txt"), "small");
  testutil::WriteFile(dir_.Sub("src/big\xfe.bin"), Pattern(2 * 1024 * 1024 + 3));
  for (int job = 0; job < 2; job++) {
    SCOPED_TRACE(job);
    Error err = RunJob();
    EXPECT_TRUE(err);
    const std::string text = capture.Text();
    EXPECT_NE(text.find(R"(the key "bad\xff.txt" is not valid UTF-8)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(the key "big\xfe.bin" is not valid UTF-8)"), std::string::npos) << text;
    const std::string log = srv_->Log();
    EXPECT_EQ(Count(log, "POST / "), 1) << log;  // ok.txt, in the first job
    EXPECT_EQ(Count(log, "/mkblk/"), 0) << log;
    EXPECT_EQ(Count(log, "/mkfile/"), 0) << log;
  }
  EXPECT_EQ(srv_->Cat(kBucket, "ok.txt"), "ok");
}

// Names with line breaks, quotes and backslashes go up by the form (small
// files) and by blocks (large ones) and land under their exact keys.
TEST_P(CloudJobTest, NamesWithLineBreaksAndQuotesUploadByBothPaths) {
  Serve();
  const std::string big = Pattern(1024 * 1024 + 1, 5);
  const std::map<std::string, std::string> files = {
      {"cr\rname.txt", "cr"},
      {"lf\nContent-Type: text/html.txt", "lf"},
      {"quote\"name.txt", "quote"},
      {"back\\slash\".txt", "back"},
      {"big\r\n\".bin", big},
  };
  for (const auto& [key, data] : files) testutil::WriteFile(dir_.Sub("src/" + key), data);
  Error err = RunJob();
  ASSERT_FALSE(err) << errors::Detail(err);
  for (const auto& [key, data] : files) {
    SCOPED_TRACE(key);
    bool found = false;
    EXPECT_TRUE(srv_->Cat(kBucket, key, &found) == data);
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(Count(srv_->Log(), "/mkblk/"), 1);
  EXPECT_EQ(Count(srv_->Log(), "POST / "), 4);
}

// A job of many small files and one large one goes over a handful of kept-
// alive connections, shared by the block upload workers, not one connection
// per request.
TEST_P(CloudJobTest, ConnectionsAreKeptAndShared) {
  Serve();
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    testutil::WriteFile(dir_.Sub("src/small/" + std::to_string(i)), "file " + std::to_string(i));
  }
  const std::string big = Pattern(64 * 1024 * 1024, 9);
  testutil::WriteFile(dir_.Sub("src/big.bin"), big);
  Error err = RunJob();
  ASSERT_FALSE(err) << errors::Detail(err);
  const std::string log = srv_->Log();
  EXPECT_EQ(Count(log, "POST / "), kFiles);
  EXPECT_EQ(Count(log, "/mkblk/"), 16);
  EXPECT_LE(srv_->Connections(), 8);
  std::printf("%d requests came on %d connections\n", Count(log, " conn="), srv_->Connections());
  EXPECT_EQ(Count(srv_->Ls(kBucket), "\n"), kFiles + 1);
  EXPECT_EQ(srv_->Cat(kBucket, "small/999"), "file 999");
  EXPECT_TRUE(srv_->Cat(kBucket, "big.bin") == big);
}

// The largest number of requests vornad had under way at once among those
// of its log lines that contain `what` ("busy=N" of each line).
int MostAtOnce(const std::string& log, const std::string& what) {
  int most = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.rfind(" busy=");
    if (line.find(what) == std::string::npos || at == std::string::npos) continue;
    most = std::max(most, std::atoi(line.c_str() + at + 6));
  }
  return most;
}

// Objects of a bucket listing below `prefix`: key (without the prefix),
// size and hash, the upload time left out.
std::vector<std::string> ObjectsUnder(const std::string& ls, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(ls);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() < 4 || f[1].rfind(prefix, 0) != 0) continue;
    out.push_back(f[1].substr(prefix.size()) + " " + f[2] + " " + f[3]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With a delay on every reply, uploads of a job overlap on the server up to
// the number of transfers and never beyond; the bucket ends up the same as
// with one transfer, and the next job has nothing to send.
TEST_P(CloudJobTest, ParallelUploadsOverlapOnTheServer) {
  Serve({"--delay", "20"});
  for (int i = 0; i < 40; ++i) {
    testutil::WriteFile(dir_.Sub("src/d" + std::to_string(i % 3) + "/" + std::to_string(i)),
                        Pattern(100 + i, i));
  }
  testutil::WriteFile(dir_.Sub("src/big.bin"), Pattern(1024 * 1024 + 5, 7));  // one block
  stg::RegisterBuiltins();
  for (int transfers : {1, 4}) {
    SCOPED_TRACE(transfers);
    const std::string prefix = std::to_string(transfers) + "/";
    const size_t before = srv_->Log().size();
    testutil::TempDir state;
    travix::Config cfg;
    cfg.StateRootDir = state.path();
    cfg.SyncSrc = dir_.Sub("src");
    cfg.SyncDest = VornaAddress("&key_prefix=" + std::to_string(transfers) + "%2F");
    cfg.Transfers = transfers;
    Error err = travix::Run(cfg);
    ASSERT_FALSE(err) << errors::Detail(err);
    const std::string log = srv_->Log().substr(before);
    const int most = MostAtOnce(log, "POST / ");
    std::printf("%d transfer(s): at most %d form uploads at once\n", transfers, most);
    // Each upload sends one request at a time (the large file is one block):
    // requests under way are uploads under way.
    EXPECT_LE(MostAtOnce(log, " busy="), transfers);
    if (transfers > 1) {
      EXPECT_GE(most, 2);
    }
    EXPECT_EQ(Count(log, "POST / "), 40);
    EXPECT_EQ(Count(log, "/mkfile/"), 1);

    const size_t again = srv_->Log().size();
    ASSERT_FALSE(travix::Run(cfg));
    EXPECT_EQ(Count(srv_->Log().substr(again), "POST"), 0) << "the change log has every upload";
  }
  const std::string ls = srv_->Ls(kBucket);
  EXPECT_EQ(ObjectsUnder(ls, "4/"), ObjectsUnder(ls, "1/"));
  EXPECT_EQ(ObjectsUnder(ls, "4/").size(), 41u);
}

// Blocks of uploads cut short that the state folder holds: the saved state
// files ("up-...") and the blocks each one lists as done.
std::vector<int> SavedBlocks(const std::string& stateDir) {
  std::vector<int> out;
  for (const auto& f : std::filesystem::directory_iterator(stateDir)) {
    const std::string name = f.path().filename().string();
    // Skips the temporary file of a save under way.
    if (name.rfind("up-", 0) != 0 || name.ends_with(".tmp")) continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto j = nlohmann::json::parse(text, nullptr, false);
    int done = 0;
    if (j.is_object() && j.contains("blocks")) {
      for (const auto& b : j["blocks"]) done += b.is_string() && !b.get<std::string>().empty();
    }
    out.push_back(done);
  }
  return out;
}

// Runs the travix program from `src` into the bucket and kills it (SIGKILL)
// once its state folder holds at least `blocks` finished blocks of an
// upload. Returns the blocks saved when it died, or -1 when it ended first.
int TravixKilledAfterBlocks(const std::string& url, const std::string& state, const std::string& src,
                            int blocks) {
  std::vector<std::string> args = {TravixPath(), "--state", state, "--up-host", url, "--rs-host", url,
                                   src, "vorna:bucket=" + kBucket};
  std::vector<std::string> env = {std::string("ZENDRY_ACCESS_KEY=") + kAccessKey,
                                  std::string("ZENDRY_SECRET_KEY=") + kSecretKey};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  // Progress, not time, picks the moment; the deadline only ends a run that
  // went wrong.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto saved = SavedBlocks(state);
    if (!saved.empty() && saved.front() >= blocks) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  const auto saved = SavedBlocks(state);
  return saved.size() == 1 ? saved.front() : -1;
}

// Waits until vornad has logged the requests a killed client left under
// way (its log stops growing for some replies' delays), so that the lines
// after it belong to the next client.
void WaitUntilQuiet(const Vornad& srv) {
  size_t size = srv.Log().size();
  for (int quiet = 0; quiet < 25;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = srv.Log().size();
    quiet = now == size ? quiet + 1 : 0;
    size = now;
  }
}

// A job killed in the middle of a large upload leaves the finished blocks'
// contexts in the state folder; the next job sends only the other blocks,
// joins them, and removes the saved state, also when the server restarted
// in between. When the server has meanwhile lost the blocks, the job falls
// back to a fresh upload.
TEST_F(CloudFixture, KilledUploadResumesWithTheMissingBlocks) {
  Serve({"--delay", "20"});
  constexpr int kBlocks = 10;  // 40 MiB and 3 bytes: the last block is short
  const std::string big = Pattern(size_t{kBlocks} * 4 * 1024 * 1024 + 3, 11);
  testutil::WriteFile(dir_.Sub("src/big.bin"), big);
  testutil::TempDir state;
  stg::RegisterBuiltins();
  travix::Config cfg;
  cfg.StateRootDir = state.path();
  cfg.SyncSrc = dir_.Sub("src");
  cfg.SyncDest = VornaAddress("");

  const int saved = TravixKilledAfterBlocks(srv_->URL(), state.path(), dir_.Sub("src"), 3);
  ASSERT_GE(saved, 3) << "travix ended before it could be killed";
  ASSERT_LE(saved, kBlocks);
  WaitUntilQuiet(*srv_);
  const size_t before = srv_->Log().size();
  ASSERT_FALSE(travix::Run(cfg));
  std::string log = srv_->Log().substr(before);
  EXPECT_EQ(Count(log, "/mkblk/"), kBlocks + 1 - saved) << "only the blocks not saved";
  std::printf("killed with %d of %d blocks saved; the next job sent %d\n", saved, kBlocks + 1,
              Count(log, "/mkblk/"));
  EXPECT_EQ(Count(log, "/mkfile/"), 1);
  EXPECT_TRUE(srv_->Cat(kBucket, "big.bin") == big);
  EXPECT_TRUE(SavedBlocks(state.path()).empty()) << "removed after the join";

  // The server restarts between the jobs: the blocks it held stay, so only
  // the others go up.
  const std::string big2 = Pattern(big.size(), 12);
  testutil::WriteFile(dir_.Sub("src/big.bin"), big2);
  const int saved2 = TravixKilledAfterBlocks(srv_->URL(), state.path(), dir_.Sub("src"), 2);
  ASSERT_GE(saved2, 2);
  Restart(false);
  ASSERT_FALSE(travix::Run(cfg));
  log = srv_->Log();
  EXPECT_EQ(Count(log, "/mkblk/"), kBlocks + 1 - saved2) << "the blocks kept are not sent again";
  EXPECT_EQ(Count(log, "/mkfile/"), 1);
  EXPECT_TRUE(srv_->Cat(kBucket, "big.bin") == big2);
  EXPECT_TRUE(SavedBlocks(state.path()).empty());

  // A server that lost the blocks of a third cut upload: the saved state is
  // refused, and the file goes up afresh.
  const std::string big3 = Pattern(big.size(), 13);
  testutil::WriteFile(dir_.Sub("src/big.bin"), big3);
  ASSERT_GE(TravixKilledAfterBlocks(srv_->URL(), state.path(), dir_.Sub("src"), 2), 2);
  Restart(true);
  LogCapture capture;
  ASSERT_FALSE(travix::Run(cfg));
  log = srv_->Log();
  EXPECT_EQ(Count(log, "/mkfile/"), 2) << "the saved blocks refused, then joined afresh";
  EXPECT_EQ(Count(log, "/mkblk/"), kBlocks + 1) << "each block sent once to this server";
  EXPECT_NE(capture.Text().find("no longer holds the blocks"), std::string::npos);
  EXPECT_TRUE(srv_->Cat(kBucket, "big.bin") == big3);
  EXPECT_TRUE(SavedBlocks(state.path()).empty());
}

// A file rewritten in place after a job was killed in its upload, keeping
// its size, time and identity (a copy that keeps times, an edit on a coarse
// clock): the next job must not join the blocks sent for the old bytes with
// new ones; the object holds exactly the file as it is now.
TEST_F(CloudFixture, ResumeAfterAnEditInPlaceStoresTheNewBytes) {
  Serve({"--delay", "20"});
  constexpr int kBlocks = 6;
  const std::string path = dir_.Sub("src/big.bin");
  const std::string old = Pattern(size_t{kBlocks} * 4 * 1024 * 1024 + 5, 21);
  testutil::WriteFile(path, old);
  testutil::TempDir state;
  ASSERT_GE(TravixKilledAfterBlocks(srv_->URL(), state.path(), dir_.Sub("src"), 2), 2);
  WaitUntilQuiet(*srv_);

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string now = old;
  for (size_t off = 100; off < now.size(); off += 4 * 1024 * 1024) now[off] ^= 0x5a;  // every block
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(now.data(), static_cast<std::streamsize>(now.size()));
    ASSERT_TRUE(f.good());
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  stg::RegisterBuiltins();
  travix::Config cfg;
  cfg.StateRootDir = state.path();
  cfg.SyncSrc = dir_.Sub("src");
  cfg.SyncDest = VornaAddress("");
  ASSERT_FALSE(travix::Run(cfg));
  const std::string stored = srv_->Cat(kBucket, "big.bin");
  EXPECT_EQ(stored.size(), now.size());
  EXPECT_TRUE(stored == now) << (stored == old ? "the old bytes" : "neither version");
  EXPECT_TRUE(SavedBlocks(state.path()).empty());
}

// Over HTTPS the client trusts the system's authorities plus the file it is
// given (or SSL_CERT_FILE's); a certificate signed by any other authority is
// refused, and an unreadable file fails the request naming it. A file
// rewritten in place is read again for the next connection.
TEST_F(CloudFixture, HttpsTrustsOnlyTheGivenAuthority) {
  const Certs& certs = TestCerts();
  const std::string missing = dir_.Sub("missing-ca.pem");
  const std::string notPem = dir_.Sub("not-pem.txt");
  const std::string rewritten = dir_.Sub("rewritten-ca.pem");
  testutil::WriteFile(notPem, "no certificate here\n");
  struct Case {
    const char* name;
    std::string caFile, sslCertFile;
    const char* failure;  // expected in the error text; null: the request is answered
    std::string rewriteFrom = "";  // copied over `rewritten` before the case
  };
  const Case cases[] = {
      {"system authorities only", "", "", "certificate"},
      {"another authority", certs.other.caFile, "", "certificate"},
      {"the authority as ca file", certs.ours.caFile, "", nullptr},
      {"the authority in SSL_CERT_FILE", "", certs.ours.caFile, nullptr},
      {"another one in SSL_CERT_FILE beside ours", certs.ours.caFile, certs.other.caFile, nullptr},
      {"missing ca file", missing, "", "missing-ca.pem"},
      {"a file without certificates", notPem, "", "no PEM certificate"},
      {"a file holding the authority", rewritten, "", nullptr, certs.ours.caFile},
      {"the same file rewritten with another", rewritten, "", "certificate", certs.other.caFile},
      {"and rewritten back", rewritten, "", nullptr, certs.ours.caFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rewriteFrom.empty()) testutil::WriteFile(rewritten, testutil::ReadFile(c.rewriteFrom));
    // A server of its own per case: no connection is carried over.
    srv_ = std::make_unique<Vornad>(std::vector<std::string>{}, &certs.ours);
    ASSERT_TRUE(srv_->ok());
    conf::SetRsHost(srv_->URL());
    http::SetCAFile(c.caFile);
    if (c.sslCertFile.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.sslCertFile.c_str(), 1);
    }
    auto st = rs::New(&kMac).Stat(nullptr, kBucket, "absent");
    ::unsetenv("SSL_CERT_FILE");
    if (c.failure) {
      ASSERT_TRUE(st.err);
      EXPECT_EQ(rpc::AsErrorInfo(st.err), nullptr) << st.err.Text();
      EXPECT_NE(st.err.Text().find(c.failure), std::string::npos) << st.err.Text();
      EXPECT_EQ(Count(srv_->Log(), "/stat/"), 0);
    } else {
      ASSERT_NE(rpc::AsErrorInfo(st.err), nullptr) << st.err.Text();
      EXPECT_EQ(rpc::AsErrorInfo(st.err)->Code, 612);
    }
  }
}

// The output and exit status of a shell command line.
struct Ran {
  int status = -1;
  std::string out;
};

Ran RunShell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testutil::ProgramText(std::move(r.out));
  return r;
}

// The travix program into vornad over HTTPS: refused without the authority,
// done with --ca-file, and by SSL_CERT_FILE too.
TEST_F(CloudFixture, TravixOverHttpsWithCaFile) {
  const Certs& certs = TestCerts();
  tls_ = true;
  Serve();
  const std::string big = Pattern(1024 * 1024 + 9, 4);
  testutil::WriteFile(dir_.Sub("src/a.txt"), "a");
  testutil::WriteFile(dir_.Sub("src/big.bin"), big);
  testutil::TempDir state;
  const std::string base = std::string("ZENDRY_ACCESS_KEY=") + kAccessKey + " ZENDRY_SECRET_KEY=" + kSecretKey +
                           " " + TravixPath() + " --state " + state.path() + " --up-host " + srv_->URL() +
                           " --rs-host " + srv_->URL();
  const std::string args = " " + dir_.Sub("src") + " vorna:bucket=" + kBucket;

  Ran r = RunShell("env -u SSL_CERT_FILE " + base + args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("certificate"), std::string::npos) << r.out;
  bool found = true;
  srv_->Cat(kBucket, "a.txt", &found);
  EXPECT_FALSE(found);

  r = RunShell("env -u SSL_CERT_FILE " + base + " --ca-file " + certs.ours.caFile + args);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(srv_->Cat(kBucket, "a.txt"), "a");
  EXPECT_TRUE(srv_->Cat(kBucket, "big.bin") == big);

  testutil::WriteFile(dir_.Sub("src/b.txt"), "b");
  r = RunShell("SSL_CERT_FILE=" + certs.ours.caFile + " " + base + args);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(srv_->Cat(kBucket, "b.txt"), "b");
}

// Each key prefix of a bucket is a destination of its own with its own
// change log: a new prefix gets every file, and the log of the plain bucket
// keeps the name it had before prefixes took part in it.
TEST_F(CloudFixture, ANewKeyPrefixGetsEveryFile) {
  Serve();
  testutil::WriteFile(dir_.Sub("src/a.txt"), "a");
  testutil::WriteFile(dir_.Sub("src/sub/b.txt"), "b");
  testutil::TempDir state;
  const std::string base = std::string("ZENDRY_ACCESS_KEY=") + kAccessKey + " ZENDRY_SECRET_KEY=" + kSecretKey +
                           " " + TravixPath() + " --state " + state.path() + " --up-host " + srv_->URL() +
                           " --rs-host " + srv_->URL() + " " + dir_.Sub("src") + " vorna:bucket=" + kBucket;

  Ran r = RunShell(base);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(srv_->Cat(kBucket, "a.txt"), "a");
  EXPECT_TRUE(testutil::Exists(travix::ChangeLogName(state.path() + "/", kBucket + ":" + dir_.Sub("src"))));

  for (const std::string prefix : {"p1/", "p2/", "p1:/"}) {
    SCOPED_TRACE(prefix);
    r = RunShell(base + "\\&key_prefix=" + prefix);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ok: 2 put"), std::string::npos) << r.out;
    EXPECT_EQ(srv_->Cat(kBucket, prefix + "a.txt"), "a");
    EXPECT_EQ(srv_->Cat(kBucket, prefix + "sub/b.txt"), "b");
  }
  // Each prefix and the bare bucket find their own log again.
  for (const std::string extra : {"\\&key_prefix=p1/", "\\&key_prefix=p2/", ""}) {
    r = RunShell(base + extra);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ok: nothing to do\n") << extra;
  }
}

// The travix program against an upload host that accepts connections and
// never reads: the 20 MiB file fails once none of its chunks was confirmed
// for the stall limit (shortened here from its 90 s), its other blocks
// stopped at once, and the job says so on the file's line and exits 1.
TEST_F(CloudFixture, TravixFailsAFileTheUploadHostNeverReadsWithinItsLimits) {
  Serve();
  http::testing::SilentListener hole(/*read=*/false);
  ASSERT_TRUE(hole.ok());
  testutil::WriteFile(dir_.Sub("src/big.bin"), Pattern(20 * 1024 * 1024, 5));
  testutil::TempDir state;
  const auto start = std::chrono::steady_clock::now();
  const Ran r = RunShell(std::string("ZENDRY_ACCESS_KEY=") + kAccessKey + " ZENDRY_SECRET_KEY=" + kSecretKey +
                         " " + TravixPath() + " --state " + state.path() + " --up-host " + hole.URL() +
                         " --rs-host " + srv_->URL() + " --stall-timeout 2s --request-timeout 1s " +
                         dir_.Sub("src") + " vorna:bucket=" + kBucket);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no chunk of the upload was confirmed for 2 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed: Sync done: 1 file(s) failed (0 put, 0 moved, 0 deleted, 1 failed)"),
            std::string::npos)
      << r.out;
  EXPECT_LE(hole.connections(), 4) << "one block's first try each, stopped when given up";
}

// "travix --timeout": past the deadline the job begins nothing more, ends
// the upload under way, says it timed out and exits 1; the next job puts
// exactly the files the first did not, so nothing was half recorded.
TEST_F(CloudFixture, TravixTimeoutEndsTheJobAndTheNextTakesUpTheRest) {
  Serve({"--delay", "100"});
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) testutil::WriteFile(dir_.Sub("src/f" + std::to_string(i)), Pattern(100, i));
  testutil::TempDir state;
  const std::string base = std::string("ZENDRY_ACCESS_KEY=") + kAccessKey + " ZENDRY_SECRET_KEY=" + kSecretKey +
                           " " + TravixPath() + " --state " + state.path() + " --up-host " + srv_->URL() +
                           " --rs-host " + srv_->URL() + " --transfers 1 ";
  const std::string args = " " + dir_.Sub("src") + " vorna:bucket=" + kBucket;

  const Ran bad = RunShell(base + "--timeout 0s" + args);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("--timeout: \"0s\" is not a duration"), std::string::npos) << bad.out;

  const Ran first = RunShell(base + "--timeout 1s" + args);
  EXPECT_EQ(first.status, 1) << first.out;
  EXPECT_NE(first.out.find("failed: timed out after 1s: Sync stopped: "), std::string::npos) << first.out;
  const int put = Count(first.out, "Put ");
  EXPECT_GT(put, 0) << first.out;
  EXPECT_LT(put, kFiles) << first.out;

  const Ran second = RunShell(base + args);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("ok: " + std::to_string(kFiles - put) + " put"), std::string::npos)
      << "the files the first job did not put, no more: " << second.out;
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(srv_->Cat(kBucket, "f" + std::to_string(i)) == Pattern(100, i));
}

}  // namespace
}  // namespace zendry::cloudtest
