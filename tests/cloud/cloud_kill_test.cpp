// Jobs of the real travix program uploading four files at once into a bucket
// of the real vornad, killed at random moments, with random edits, renames
// (chains, swaps, replacements) and deletes between them. Some files go up in
// blocks, so kills land in the middle of block uploads too. After one clean
// job the bucket holds exactly the source's keys with exactly their bytes,
// and the job after that has nothing to do.
//
// ZENDRY_KILL_SEED replays a run (the seed is printed); ZENDRY_KILL_JOBS sets
// the number of killed jobs.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "engine_fixture.h"
#include "testutil/testutil.h"
#include "vornad_proc.h"

namespace zendry::cloudtest {
namespace {

using enginetest::EnvOr;

// Keys of a "vornad ls" listing with their sizes.
std::map<std::string, size_t> Listed(const std::string& ls) {
  std::map<std::string, size_t> out;
  std::istringstream in(ls);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() >= 3) out[f[1]] = std::stoull(f[2]);
  }
  return out;
}

TEST(CloudKillTest, KilledParallelJobsConvergeInTheBucket) {
  const uint64_t seed = static_cast<uint64_t>(EnvOr("ZENDRY_KILL_SEED", std::random_device{}()));
  const long jobs = EnvOr("ZENDRY_KILL_JOBS", 10);
  std::printf("cloud kill test: seed %llu, %ld jobs (ZENDRY_KILL_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), jobs, static_cast<unsigned long long>(seed));
  SCOPED_TRACE(::testing::Message() << "ZENDRY_KILL_SEED=" << seed);
  const std::string bucket = "bkt";
  Vornad srv;
  ASSERT_TRUE(srv.ok());
  testutil::TempDir src, state;
  // Above 1 MiB a file goes up in blocks of 4 MiB; up to 9 MiB gives files
  // of one, two and three blocks, the last one short.
  enginetest::Tree2k tree(src.path(), seed,
                          {.bigPercent = 4, .bigMin = (1 << 20) + 1, .bigMax = 9 << 20});
  tree.Make(500);
  const std::string address =
      "vorna:bucket=" + bucket + "&access_key=" + kAccessKey + "&secret_key=" + kSecretKey;
  const std::vector<std::string> args = {"--transfers", "4",         "--delete", "--state",
                                         state.path(),  "--up-host", srv.URL(),  "--rs-host",
                                         srv.URL(),     src.path(),  address};
  std::mt19937_64 cut(seed ^ 0x9e3779b97f4a7c15ULL);
  int killed = 0;
  for (long job = 0; job < jobs; ++job) {
    // The first job uploads everything (about two log lines per file); later
    // ones do some tens of operations.
    const long most = job == 0 ? 1000 : 150;
    if (enginetest::RunKilled(args, std::uniform_int_distribution<long>(0, most)(cut))) ++killed;
    tree.Change();
  }
  std::printf("cloud kill test: %d of %ld jobs were killed\n", killed, jobs);

  auto clean = enginetest::RunTravix(args);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const auto want = enginetest::Tree(src.path());
  const auto got = Listed(srv.Ls(bucket));
  size_t big = 0;
  for (const auto& [k, v] : want) {
    big += v.size() > (1 << 20);
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << k;
      continue;
    }
    // Only an object of the right size is worth reading back.
    if (it->second != v.size() || srv.Cat(bucket, k) != v) {
      ADD_FAILURE() << "differs " << k << " (" << it->second << " bytes, want " << v.size() << ")";
    }
  }
  for (const auto& [k, size] : got) {
    if (!want.count(k)) ADD_FAILURE() << "stray " << k << " (" << size << " bytes)";
  }
  std::printf("cloud kill test: %zu objects, %zu of them above 1 MiB\n", got.size(), big);
  EXPECT_GT(big, 0u) << "no file went up in blocks";
  auto again = enginetest::RunTravix(args);
  EXPECT_EQ(again.out, "ok: nothing to do\n") << again.err;
}

}  // namespace
}  // namespace zendry::cloudtest
