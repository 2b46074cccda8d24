// The retry policy as the bucket storage meets it, against the real vornad:
// every operation survives one transient fault (a 503, a reset connection,
// a 429 that names its wait) and never sends a request again that the
// service refused (a 4xx). POSIX only for now: the server is started with
// fork and exec (tests/vornad), which has no Windows launcher yet.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/conf/conf.h"
#include "api/retry/retry.h"
#include "api/rpc/rpc.h"
#include "api/rs/rs.h"
#include "base/env/env.h"
#include "stg/vorna/vorna.h"
#include "testutil/testutil.h"
#include "vornad_process.h"

namespace zendry::vorna {
namespace {

using std::chrono::milliseconds;

constexpr char kBucket[] = "b";

enum class Op { kStat, kDelete, kMove, kUpload };

// The request lines of the server's log whose target starts with `path`.
int Requests(const std::string& log, const std::string& path) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find(" POST " + path) != std::string::npos;
  }
  return n;
}

class VornaRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = retry::SetSleeper([this](milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    });
  }
  void TearDown() override {
    retry::SetSleeper(old_);
    conf::SetUpHost("");
    conf::SetRsHost("");
  }

  // A server with `faults`, the hosts pointed at it, and "a.txt" stored by
  // its first request.
  std::unique_ptr<vornad_test::Server> Serve(std::vector<std::string> faults) {
    auto srv = std::make_unique<vornad_test::Server>(std::move(faults));
    if (!srv->ok()) return nullptr;
    const std::string url = "http://127.0.0.1:" + std::to_string(srv->port());
    conf::SetUpHost(url);
    conf::SetRsHost(url);
    auto r = OpenDest(std::string("vorna:bucket=") + kBucket + "&access_key=" + vornad_test::kAccessKey +
                      "&secret_key=" + vornad_test::kSecretKey);
    EXPECT_FALSE(r.err) << r.err.Text();
    dest_ = std::move(r.dest);
    EXPECT_FALSE(Upload("a.txt", "first object")) << "the setup upload";
    return srv;
  }

  // A form upload of a real file, as a local source gives it.
  Error Upload(const std::string& key, const std::string& data) {
    const std::string path = dir_.path() + "/" + key;
    testutil::WriteFile(path, data);
    std::unique_ptr<env::ReadableFile> f;
    if (Error err = env::Env::Default()->NewReadableFile(path, &f)) return err;
    auto entry = std::make_shared<proto::Entry>(proto::Entry{key, static_cast<int64_t>(data.size()), 0, ""});
    Error err = dest_->Put(entry, *f, "text/plain");
    (void)f->Close();
    return err;
  }

  Error Run(Op op) {
    switch (op) {
      case Op::kStat: {
        const digest::Mac mac{vornad_test::kAccessKey, vornad_test::kSecretKey};
        rs::StatResult r = rs::New(&mac).Stat(nullptr, kBucket, "a.txt");
        if (!r.err) { EXPECT_EQ(r.entry.Fsize, 12); }
        return r.err;
      }
      case Op::kDelete:
        return dest_->Delete("c.txt");
      case Op::kMove:
        return dest_->Move("a.txt", "c.txt");
      case Op::kUpload:
        return Upload("b.txt", "second object");
    }
    return Error::New("no such op");
  }

  // What the bucket holds.
  std::string Cat(const vornad_test::Server& srv, const std::string& key) {
    auto r = vornad_test::RunVornad({"cat", "--data", srv.data(), kBucket, key});
    return r.status == 0 ? r.out : "<none>";
  }
  void CheckDone(Op op, const vornad_test::Server& srv) {
    switch (op) {
      case Op::kStat:
        EXPECT_EQ(Cat(srv, "a.txt"), "first object");
        break;
      case Op::kDelete:
        EXPECT_EQ(Cat(srv, "c.txt"), "<none>");
        break;
      case Op::kMove:
        EXPECT_EQ(Cat(srv, "a.txt"), "<none>");
        EXPECT_EQ(Cat(srv, "c.txt"), "first object");
        break;
      case Op::kUpload:
        EXPECT_EQ(Cat(srv, "b.txt"), "second object");
        break;
    }
  }
  std::vector<milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return std::exchange(waits_, {});
  }

  testutil::TempDir dir_;
  std::unique_ptr<proto::Destination> dest_;
  retry::Sleeper old_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;  // guarded by mu_
};

// The operations in an order in which each finds what it needs: stat and
// move find "a.txt", delete finds what move made, and the upload is new.
struct Step {
  const char* name;
  Op op;
  std::string path;  // of its requests
};
const Step kSteps[] = {
    {"stat", Op::kStat, "/stat/"},
    {"move", Op::kMove, "/move/"},
    {"delete", Op::kDelete, "/delete/"},
    {"form upload", Op::kUpload, "/ "},
};

TEST_F(VornaRetryTest, EveryOperationSurvivesOneTransientFault) {
  struct Fault {
    const char* name;
    const char* option;  // aimed at the first request of each step
    std::vector<std::string> more;
    int64_t waitLo, waitHi;  // the one wait before the second try
  };
  const Fault faults[] = {
      {"503", "--fail", {}, 250, 500},
      {"reset before a reply", "--reset", {}, 250, 500},
      {"429 naming its wait", "--fail", {"--fail-code", "429", "--retry-after", "3"}, 3000, 3000},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // Request 1 is the setup upload; each step's first try fails, its
    // second succeeds: requests 2, 4, 6 and 8 are hit.
    std::vector<std::string> args = {f.option, "2,4,6,8"};
    args.insert(args.end(), f.more.begin(), f.more.end());
    auto srv = Serve(args);
    ASSERT_TRUE(srv);
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.name);
      Waits();
      const int before = Requests(srv->Log(), step.path);
      Error err = Run(step.op);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(Requests(srv->Log(), step.path) - before, 2) << srv->Log();
      // A reset of a kept-alive connection is sent again at once on a new
      // one (the transport's own rule for a connection the server closed as
      // it was taken up); on a new connection it waits like the others.
      const std::vector<milliseconds> w = Waits();
      if (std::string_view(f.option) == "--reset") {
        EXPECT_LE(w.size(), 1u);
      } else {
        EXPECT_EQ(w.size(), 1u);
      }
      for (milliseconds d : w) {
        EXPECT_GE(d.count(), f.waitLo);
        EXPECT_LE(d.count(), f.waitHi);
      }
      CheckDone(step.op, *srv);
    }
  }
}

TEST_F(VornaRetryTest, ARefusedRequestIsNotSentAgain) {
  struct Fault {
    const char* name;
    std::vector<std::string> args;  // every step's request refused
    int code;
  };
  const Fault faults[] = {
      {"400", {"--fail", "2,3,4,5", "--fail-code", "400"}, 400},
      {"401", {"--fail", "2,3,4,5", "--fail-code", "401"}, 401},
      {"a 429 asking for more than a minute",
       {"--fail", "2,3,4,5", "--fail-code", "429", "--retry-after", "600"}, 429},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    auto srv = Serve(f.args);
    ASSERT_TRUE(srv);
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.name);
      Waits();
      const int before = Requests(srv->Log(), step.path);
      Error err = Run(step.op);
      const rpc::ErrorInfo* e = rpc::AsErrorInfo(err);
      ASSERT_NE(e, nullptr) << err.Text();
      EXPECT_EQ(e->Code, f.code);
      EXPECT_EQ(Requests(srv->Log(), step.path) - before, 1) << srv->Log();
      EXPECT_TRUE(Waits().empty());
    }
    EXPECT_EQ(Cat(*srv, "a.txt"), "first object") << "nothing was done";
  }
}

TEST_F(VornaRetryTest, APlainStreamReadInPartIsNotSentAgain) {
  // A stream that cannot be read again (an FTP download, a fan-out pipe):
  // the server read the whole form before it answered 503, so a second try
  // would send a short object; the upload fails with the 503 instead.
  auto srv = Serve({"--fail", "2"});
  ASSERT_TRUE(srv);
  Waits();
  io::StringReader stream("streamed object");
  auto entry = std::make_shared<proto::Entry>(proto::Entry{"s.txt", 15, 0, ""});
  Error err = dest_->Put(entry, stream, "text/plain");
  const rpc::ErrorInfo* e = rpc::AsErrorInfo(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, 503);
  EXPECT_EQ(Requests(srv->Log(), "/ "), 2) << "the setup upload and this one";
  EXPECT_TRUE(Waits().empty());
  EXPECT_EQ(Cat(*srv, "s.txt"), "<none>");
}

}  // namespace
}  // namespace zendry::vorna
