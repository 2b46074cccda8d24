// Jobs into a folder under Windows naming rules (laid over the test's own
// folder through the storage's rules), from a source that holds names
// Windows cannot: those files are left out with one warning each, the rest
// is mirrored, the job succeeds, and the next job is quiet. Names differing
// only in case wait until one of them goes; case-only renames go through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "base/log/log.h"
#include "engine_fixture.h"
#include "ftp_server.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "stg/stg.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TempDir;
using testutil::WriteFile;
using Files = std::map<std::string, std::string>;

constexpr std::string_view kScheme = "winrules:";

class Items final : public proto::Reporter {
 public:
  int starts = 0;
  std::vector<proto::ItemRef> items;
  void StartReport() override { ++starts; }
  void Report(proto::ItemRef item) override { items.push_back(std::move(item)); }
  void EndReport(int, Error) override {}
  std::vector<std::string> Skipped() const {
    std::vector<std::string> out;
    for (const auto& it : items) {
      if (it->Skipped) out.push_back(it->Key);
    }
    return out;
  }
};

// Lines of `log` at warning level.
std::vector<std::string> warnings(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(log)) {
    if (line.find("[WARN]") != std::string::npos) out.push_back(line);
  }
  return out;
}

class WindowsNamesJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stg::RegisterBuiltins();
    stg::RegisterDest(kScheme.substr(0, kScheme.size() - 1), [](std::string_view cfg) {
      local::NewResult r = local::New(cfg.substr(kScheme.size()));
      if (r.err) return stg::DestResult{nullptr, r.err};
      local::NameRules rules = local::PlatformNameRules();
      rules.windowsNames = true;
      rules.caseInsensitive = true;
      r.storage->SetNameRules(rules);
      return stg::DestResult{std::move(r.storage), {}};
    });
  }
  void SetUp() override {
    log::SetOutput(logOut);
    log::SetOutputLevel(log::LevelInfo);
  }
  void TearDown() override { log::SetOutput(std::make_shared<io::FdWriter>(2)); }

  struct Pair {
    TempDir src, dst, state;
    std::string S(const std::string& k) const { return src.Sub(k); }
  };

  // One job of `p` (deleting what is gone) with `transfers` uploads at
  // once; its log in `*log`. The source is `srcAddress` when given.
  Error Job(const Pair& p, Items* rep, std::string* log, int transfers = 4,
            const std::string& srcAddress = "") {
    logOut->clear();
    travix::Config cfg;
    cfg.Reporter = rep;
    cfg.StateRootDir = p.state.path();
    cfg.SyncSrc = srcAddress.empty() ? p.src.path() : srcAddress;
    cfg.SyncDest = std::string(kScheme) + p.dst.path();
    cfg.Deletable = true;
    cfg.Transfers = transfers;
    Error err = travix::Run(cfg);
    *log = logOut->str();
    return err;
  }

  std::shared_ptr<io::StringWriter> logOut = std::make_shared<io::StringWriter>();
};

TEST_F(WindowsNamesJob, NamesWindowsCannotHoldAreLeftOutOnceAndTheRestIsMirrored) {
  const std::vector<std::string> refused = {"a:b.txt", "CON", "x.", "sub./f", "ctl\x01.txt"};
  for (int transfers : {1, 4}) {
    SCOPED_TRACE(transfers == 1 ? "one upload at a time" : "parallel uploads");
    Pair p;
    WriteFile(p.S("good.txt"), "good");
    WriteFile(p.S("sub/ok.txt"), "ok");
    for (const std::string& k : refused) WriteFile(p.S(k), "refused " + k);

    Items first;
    std::string log;
    Error err = Job(p, &first, &log, transfers);
    ASSERT_FALSE(err) << err.Text() << log;
    EXPECT_EQ(Tree(p.dst.path()), (Files{{"good.txt", "good"}, {"sub/ok.txt", "ok"}}));
    EXPECT_THAT(first.Skipped(), ::testing::UnorderedElementsAreArray(refused));
    for (const auto& it : first.items) {
      if (it->Skipped) { EXPECT_THAT(it->SyncMsg, ::testing::EndsWith(" skipped")); }
    }
    // One warning per name, its control byte escaped as every log line
    // escapes names.
    const std::vector<std::string> warned = warnings(log);
    for (const char* k : {"a:b.txt", "CON", "x.", "sub./f", "ctl\\x01.txt"}) {
      EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                              [&](const std::string& w) { return w.find(k) != std::string::npos; }),
                1)
          << k << "\n"
          << log;
    }
    EXPECT_THAT(log, Not(HasSubstr("\x01")));
    EXPECT_THAT(log, HasSubstr("5 file(s) left out"));

    // Converged: the next job has nothing to do and says nothing louder than info.
    Items second;
    ASSERT_FALSE(Job(p, &second, &log, transfers)) << log;
    EXPECT_EQ(second.starts, 0);
    EXPECT_THAT(warnings(log), ::testing::IsEmpty()) << log;

    // A file renamed to such a name stays on the destination under its
    // old name; a refused file renamed to a good name arrives.
    ASSERT_EQ(std::rename(p.S("good.txt").c_str(), p.S("good?.txt").c_str()), 0);
    ASSERT_EQ(std::rename(p.S("x.").c_str(), p.S("x.txt").c_str()), 0);
    Items third;
    ASSERT_FALSE(Job(p, &third, &log, transfers)) << log;
    EXPECT_THAT(third.Skipped(), ::testing::ElementsAre("good?.txt"));
    EXPECT_EQ(warnings(log).size(), 1u) << log;
    EXPECT_EQ(Tree(p.dst.path()),
              (Files{{"good.txt", "good"}, {"sub/ok.txt", "ok"}, {"x.txt", "refused x."}}));
    Items fourth;
    ASSERT_FALSE(Job(p, &fourth, &log, transfers)) << log;
    EXPECT_EQ(fourth.starts, 0);
  }
}

// A destination left empty because it can hold none of the files is not
// one that lost them: the next job neither copies again nor warns.
TEST_F(WindowsNamesJob, OnlyNamesItCannotHold) {
  Pair p;
  WriteFile(p.S("CON"), "console");
  WriteFile(p.S("sub/x."), "ex");
  Items first, second;
  std::string log;
  ASSERT_FALSE(Job(p, &first, &log)) << log;
  EXPECT_EQ(first.Skipped().size(), 2u);
  EXPECT_EQ(Tree(p.dst.path()), Files{});
  ASSERT_FALSE(Job(p, &second, &log)) << log;
  EXPECT_EQ(second.starts, 0);
  EXPECT_THAT(warnings(log), ::testing::IsEmpty()) << log;
}

// The way such names usually arrive: from an FTP server.
TEST_F(WindowsNamesJob, FromAnFtpServer) {
  Pair p;
  for (const char* k : {"a:b.txt", "CON", "x.", "good.txt"}) WriteFile(p.S(k), k);
  ftptest::FtpServer srv({.root = p.src.path(), .user = "u", .password = "pw"});
  ASSERT_TRUE(srv.ok());
  const std::string addr = "ftp://u:pw@" + srv.address() + "/";
  Items first, second;
  std::string log;
  ASSERT_FALSE(Job(p, &first, &log, 4, addr)) << log;
  EXPECT_EQ(Tree(p.dst.path()), (Files{{"good.txt", "good.txt"}}));
  EXPECT_THAT(first.Skipped(), ::testing::UnorderedElementsAre("a:b.txt", "CON", "x."));
  EXPECT_EQ(warnings(log).size(), 3u) << log;
  ASSERT_FALSE(Job(p, &second, &log, 4, addr)) << log;
  EXPECT_EQ(second.starts, 0);
  EXPECT_THAT(warnings(log), ::testing::IsEmpty()) << log;
}

TEST_F(WindowsNamesJob, NamesDifferingOnlyInCaseWaitForTheirTwinToGo) {
  Pair p;
  WriteFile(p.S("A.txt"), "upper");
  WriteFile(p.S("Dir/y"), "why");
  WriteFile(p.S("a.txt"), "lower");
  WriteFile(p.S("dir/x"), "ex");
  Items first;
  std::string log;
  ASSERT_FALSE(Job(p, &first, &log)) << log;
  // Byte order lists the upper-case names first: they arrive, their twins
  // are left out, one warning each.
  EXPECT_EQ(Tree(p.dst.path()), (Files{{"A.txt", "upper"}, {"Dir/y", "why"}}));
  EXPECT_THAT(first.Skipped(), ::testing::UnorderedElementsAre("a.txt", "dir/x"));
  EXPECT_EQ(warnings(log).size(), 2u) << log;

  // Tried again while the twins stand, without another warning.
  Items second;
  ASSERT_FALSE(Job(p, &second, &log)) << log;
  EXPECT_THAT(second.Skipped(), ::testing::UnorderedElementsAre("a.txt", "dir/x"));
  EXPECT_THAT(warnings(log), ::testing::IsEmpty()) << log;
  EXPECT_EQ(Tree(p.dst.path()), (Files{{"A.txt", "upper"}, {"Dir/y", "why"}}));

  // Once the source drops the upper-case names the lower-case ones arrive
  // (the job that deletes the twins may still find them in the way).
  ASSERT_EQ(std::remove(p.S("A.txt").c_str()), 0);
  ASSERT_EQ(std::remove(p.S("Dir/y").c_str()), 0);
  Items third, fourth, fifth;
  ASSERT_FALSE(Job(p, &third, &log)) << log;
  ASSERT_FALSE(Job(p, &fourth, &log)) << log;
  EXPECT_EQ(Tree(p.dst.path()), Tree(p.src.path()));
  EXPECT_EQ(Tree(p.dst.path()), (Files{{"a.txt", "lower"}, {"dir/x", "ex"}}));
  ASSERT_FALSE(Job(p, &fifth, &log)) << log;
  EXPECT_EQ(fifth.starts, 0);

  // A rename that changes only case (the source keeps the file's identity)
  // renames on the destination, folder and all.
  ASSERT_EQ(std::rename(p.S("a.txt").c_str(), p.S("A.txt").c_str()), 0);
  ASSERT_EQ(std::rename(p.S("dir").c_str(), p.S("DIR").c_str()), 0);
  Items sixth, seventh;
  ASSERT_FALSE(Job(p, &sixth, &log)) << log;
  EXPECT_THAT(sixth.Skipped(), ::testing::IsEmpty());
  for (const auto& it : sixth.items)
    EXPECT_THAT(it->SyncMsg, ::testing::StartsWith("Move ")) << it->SyncMsg;
  EXPECT_EQ(Tree(p.dst.path()), (Files{{"A.txt", "lower"}, {"DIR/x", "ex"}}));
  ASSERT_FALSE(Job(p, &seventh, &log)) << log;
  EXPECT_EQ(seventh.starts, 0);
}

}  // namespace
}  // namespace zendry::enginetest
