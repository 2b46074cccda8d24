// A marker secret sent through every path that can carry the account keys:
// the service's fan-out destinations, configuration parse errors, failed
// uploads, reports, travix with --verbose and its command line. The keys
// must work end to end (bytes like + & % # included) and the marker must
// appear nowhere: not in a log, an output, a report or a file name.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "vornad_process.h"

namespace zendry::clitest {
namespace {

using namespace std::chrono_literals;

// The secret: the marker plus every byte that needs escaping in an address.
constexpr char kMarker[] = "Zq7MARKERq7Z";
const std::string kSecret = std::string(kMarker) + "+&%#= ;/?";
const std::string kAccess = "ak+&%#1";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// JSON string content of `s` as zendry.conf keeps it ("#" must not appear).
std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '#') {
      out += "\\u0023";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

class SecretsTest : public CliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vornad_.ok());
    src_ = Data("src");
    dst_ = Data("dst");
    std::filesystem::create_directories(src_);
    std::filesystem::create_directories(dst_);
  }

  std::string Url(const vornad_test::Server& s) const { return "http://127.0.0.1:" + std::to_string(s.port()); }

  void WriteConfig(const vornad_test::Server& server, const std::string& secretText) {
    // Two cloud parts, the folder part last (where the keys once ended up).
    WriteConf("{\"tasks\": [{\"src\": \"" + src_ + "\", \"dest\": \"vorna:bucket=bk;vorna:bucket=bk2;" + dst_ +
              "\", \"syncdur\": 0}], \"access_key\": \"" + jsonText(kAccess) +
              "\", \"secret_key\": \"" + secretText + "\", \"report_mode\": 1, \"debug_level\": 0,"
              " \"up_host\": \"" + Url(server) + "\", \"rs_host\": \"" + Url(server) + "\"}");
  }

  bool InBucket(const std::string& bucket, const std::string& key) {
    return Eventually([&] {
      auto r = vornad_test::RunVornad({"cat", "--data", vornad_.data(), bucket, key});
      return r.status == 0;
    });
  }

  // Every file under `dir`: no name holds the marker, and no content does
  // (zendry.conf and copies of it aside hold the secret by design).
  void ExpectNoMarkerUnder(const std::string& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string path = e.path().string();
      EXPECT_FALSE(contains(path, kMarker)) << "in a file name: " << path;
      if (!e.is_regular_file() || e.path().filename().string().starts_with("zendry.conf")) continue;
      EXPECT_FALSE(contains(ReadIfExists(path), kMarker)) << "in the file " << path;
    }
  }

  vornad_test::Server vornad_{{"--access-key", kAccess, "--secret-key", kSecret}};
  std::string src_, dst_;
};

TEST_F(SecretsTest, ServiceWithFanOutAndFailingUploads) {
  testutil::WriteFile(src_ + "/a.txt", "A");
  WriteConfig(vornad_, jsonText(kSecret));
  Background daemon = Start({"sync"});
  ASSERT_TRUE(InBucket("bk", "a.txt")) << ReadIfExists(ConfDir() + "/zendry.log") << vornad_.Log();
  ASSERT_TRUE(InBucket("bk2", "a.txt"));
  ASSERT_TRUE(Eventually([&] { return testutil::Exists(dst_ + "/a.txt"); }));
  EXPECT_TRUE(Eventually([&] { return contains(ReadIfExists(ConfDir() + "/zendry.log"), "report was generated"); }));
  ASSERT_EQ(Run({"stop"}).status, 0);
  Result first = Wait(daemon);

  // Every upload fails now: the retries are logged and reported.
  vornad_test::Server failing({"--access-key", kAccess, "--secret-key", kSecret, "--fail-every", "1"});
  ASSERT_TRUE(failing.ok());
  WriteConfig(failing, jsonText(kSecret));
  testutil::WriteFile(src_ + "/b.txt", "B");
  Background second = Start({"sync"});
  EXPECT_TRUE(Eventually([&] { return contains(ReadIfExists(ConfDir() + "/zendry.log"), "travix.Run failed"); },
                         20s))
      << ReadIfExists(ConfDir() + "/zendry.log");
  ASSERT_EQ(Run({"stop"}).status, 0);
  Result failed = Wait(second);

  const std::string log = ReadIfExists(ConfDir() + "/zendry.log");
  for (const Result* r : {&first, &failed}) {
    EXPECT_FALSE(contains(r->out + r->err, kMarker)) << r->out << r->err;
  }
  EXPECT_FALSE(contains(log, kMarker)) << log;
  ExpectNoMarkerUnder(ConfDir());
  ExpectNoMarkerUnder(Data(""));
  EXPECT_FALSE(contains(vornad_.Log(), kMarker));
}

TEST_F(SecretsTest, ParseErrorsNeverQuoteTheFile) {
  // Written by hand: the "#" cuts the secret and breaks the file.
  WriteConfig(vornad_, kSecret);
  Result sync = Run({"sync"});
  EXPECT_EQ(sync.status, 255);
  const std::string log = ReadIfExists(ConfDir() + "/zendry.log");
  EXPECT_TRUE(contains(log, "parse error at line 1")) << log;
  Result init = Run({"init", "AK", "SK", src_, "bk"});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(contains(init.err, "parse error at line 1")) << init.err;
  for (const std::string& text : {log, sync.out, sync.err, init.out, init.err}) {
    EXPECT_FALSE(contains(text, kMarker)) << text;
  }
  ExpectNoMarkerUnder(ConfDir());
}

TEST_F(SecretsTest, TravixTakesKeysFromTheEnvironmentOrAnOwnerOnlyFile) {
  testutil::WriteFile(src_ + "/c.txt", "C");
  const std::string dest = "vorna:bucket=tb;" + dst_;
  const std::vector<std::string> hosts = {"--up-host", Url(vornad_), "--rs-host", Url(vornad_)};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {"--verbose", "--state", Data("state")};
    a.insert(a.end(), hosts.begin(), hosts.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::filesystem::create_directories(Data("state"));

  // A slow server keeps travix running long enough to look at it as every
  // user of the machine can (ps reads /proc/PID/cmdline).
  vornad_test::Server slow({"--access-key", kAccess, "--secret-key", kSecret, "--delay", "300"});
  ASSERT_TRUE(slow.ok());
  std::vector<std::string> slowArgs = {"--state", Data("state"), "--up-host", Url(slow), "--rs-host", Url(slow),
                                       src_, "vorna:bucket=slow"};
  Background bg = StartProgram(TravixPath(), slowArgs,
                               {"ZENDRY_ACCESS_KEY=" + kAccess, "ZENDRY_SECRET_KEY=" + kSecret});
  std::string cmdline;
  EXPECT_TRUE(Eventually([&] {
    cmdline = ReadIfExists("/proc/" + std::to_string(bg.pid) + "/cmdline");
    return contains(cmdline, "vorna:bucket=slow");
  }));
  EXPECT_FALSE(contains(cmdline, kMarker));
  EXPECT_EQ(Wait(bg).status, 0);

  Background verbose = StartProgram(TravixPath(), args({src_, dest}),
                                    {"ZENDRY_ACCESS_KEY=" + kAccess, "ZENDRY_SECRET_KEY=" + kSecret});
  Result env = Wait(verbose);
  EXPECT_EQ(env.status, 0) << env.out << env.err;
  EXPECT_TRUE(InBucket("tb", "c.txt")) << env.out;
  EXPECT_FALSE(contains(cmdline, kMarker));

  const std::string keys = Home() + "/travix.keys";
  testutil::WriteFile(keys, "access_key=" + kAccess + "\r\nsecret_key=" + kSecret + "\n");
  ::chmod(keys.c_str(), 0644);
  Result open = Wait(StartProgram(TravixPath(), args({"--keys", keys, src_, "vorna:bucket=tb2"}), {}));
  EXPECT_EQ(open.status, 1);
  EXPECT_TRUE(contains(open.out, "may be read by other users")) << open.out;
  ::chmod(keys.c_str(), 0600);
  testutil::WriteFile(src_ + "/d.txt", "D");
  Result file = Wait(StartProgram(TravixPath(), args({"--keys", keys, src_, "vorna:bucket=tb2"}), {}));
  EXPECT_EQ(file.status, 0) << file.out << file.err;
  EXPECT_TRUE(InBucket("tb2", "d.txt"));

  // A wrong secret: the upload fails, and says so without the keys.
  Result wrong = Wait(StartProgram(TravixPath(), args({Data("src"), "vorna:bucket=tb3"}),
                                   {"ZENDRY_ACCESS_KEY=" + kAccess, "ZENDRY_SECRET_KEY=x" + kSecret}));
  EXPECT_EQ(wrong.status, 1) << wrong.out;

  for (const Result* r : {&env, &open, &file, &wrong}) {
    EXPECT_FALSE(contains(r->out + r->err, kMarker)) << r->out << r->err;
  }
  ExpectNoMarkerUnder(Data(""));
}

}  // namespace
}  // namespace zendry::clitest
