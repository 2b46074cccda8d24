// Jobs of the real travix program killed at random moments, with random
// edits, renames (chains, swaps, replacements) and deletes between them.
// After one clean job the destination equals the source byte for byte, no
// temporary file is left, and the job after that has nothing to do.
//
// ZENDRY_KILL_SEED replays a run (the seed is printed); ZENDRY_KILL_JOBS sets
// the number of killed jobs (scripts/kill-soak.sh runs 100 and more).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine_fixture.h"
#include "testutil/testutil.h"

extern char** environ;

namespace zendry::enginetest {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

TEST(KillTest, KilledJobsConvergeAfterOneCleanJob) {
  const uint64_t seed = static_cast<uint64_t>(EnvOr("ZENDRY_KILL_SEED", std::random_device{}()));
  const long jobs = EnvOr("ZENDRY_KILL_JOBS", 20);
  std::printf("kill test: seed %llu, %ld jobs (ZENDRY_KILL_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), jobs, static_cast<unsigned long long>(seed));
  SCOPED_TRACE(::testing::Message() << "ZENDRY_KILL_SEED=" << seed);
  TempDir src, dst, state;
  Tree2k tree(src.path(), seed);
  tree.Make(2000);
  const std::vector<std::string> args = {"--delete", "--state", state.path(), src.path(),
                                         dst.path()};
  std::mt19937_64 cut(seed ^ 0x9e3779b97f4a7c15ULL);
  int killed = 0;
  for (long job = 0; job < jobs; ++job) {
    // The first job copies everything (about two log lines per file); later
    // ones do a few hundred operations at most.
    const long most = job == 0 ? 4000 : 400;
    if (RunKilled(args, std::uniform_int_distribution<long>(0, most)(cut))) ++killed;
    tree.Change();
  }
  std::printf("kill test: %d of %ld jobs were killed\n", killed, jobs);

  auto clean = RunTravix(args);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const auto want = Tree(src.path()), got = Tree(dst.path());
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << k;
    } else if (it->second != v) {
      ADD_FAILURE() << "differs " << k << " (" << it->second.size() << " bytes, want " << v.size()
                    << ")";
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) ADD_FAILURE() << "stray " << k << " (" << v.size() << " bytes)";
  }
  auto again = RunTravix(args);
  EXPECT_EQ(again.out, "ok: nothing to do\n") << again.err;
}

}  // namespace
}  // namespace zendry::enginetest
