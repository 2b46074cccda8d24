// A state file of the older format is converted on a pair's first job with
// the identities the source's listing gives its files, so the records match
// the listing and renames are recognised from the first job on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "stg/all/all.h"
#include "stg/stg.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"
#include "tests/store/runner.h"

namespace zendry::store {
namespace {

using ::testing::HasSubstr;
using testutil::TempDir;
using testutil::WriteFile;

TEST(Legacy, ConvertedRecordsCarryTheListingsIdentities) {
  stg::RegisterBuiltins();
  TempDir src, dst, state;
  WriteFile(src.Sub("kept.txt"), "k");
  WriteFile(src.Sub("d/also kept.txt"), "kk");
  WriteFile(dst.Sub("kept.txt"), "k");
  WriteFile(dst.Sub("d/also kept.txt"), "kk");
  auto opened = stg::OpenSource(src.path());
  ASSERT_FALSE(opened.err);
  auto listing = opened.src->ListAll();
  ASSERT_FALSE(listing.err);
  std::string data = "#domains x\n";
  std::map<std::string, std::string> inos;
  for (const auto& e : listing.entries) {
    data += std::to_string(e->EditTime) + " " + std::to_string(e->Fsize) + " " + e->Key + "\n";
    inos[e->Key] = e->Ino;
  }
  const std::string stateDir = state.path() + "/";
  const std::string eigen = dst.path() + ":" + src.path();
  WriteFile(travix::LegacyLogName(stateDir, eigen), data);

  Result r = runTravix({"--delete", "--state", state.path(), src.path(), dst.path()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok: nothing to do\n") << "everything recorded as applied";
  const std::string log = testutil::ReadFile(travix::ChangeLogName(stateDir, eigen));
  EXPECT_THAT(log, HasSubstr("put kept.txt 1 "));
  EXPECT_THAT(log, HasSubstr(" " + inos.at("kept.txt") + "\n"));
  EXPECT_THAT(log, HasSubstr(" " + inos.at("d/also kept.txt") + "\n"));

  // A rename after the first job is a rename on the destination.
  ASSERT_EQ(std::rename(src.Sub("kept.txt").c_str(), src.Sub("moved.txt").c_str()), 0);
  r = runTravix({"--delete", "--state", state.path(), src.path(), dst.path()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Move " + dst.Sub("kept.txt") + " => " + dst.Sub("moved.txt")));
  EXPECT_EQ(snapshot(dst.path()), snapshot(src.path()));
}

}  // namespace
}  // namespace zendry::store
