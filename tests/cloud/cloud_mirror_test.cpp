// The real travix program keeps a bucket of the real vornad equal to a
// folder through rounds of random edits, renames (chains, swaps,
// replacements) and deletes, over plain HTTP and over HTTPS with a private
// authority given by --ca-file; after every job the next one has nothing to
// do.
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

class CloudMirror : public ::testing::TestWithParam<bool> {};

// Each key of a bucket with its content.
std::map<std::string, std::string> Bucket(const Vornad& srv, const std::string& bucket) {
  std::map<std::string, std::string> out;
  std::istringstream in(srv.Ls(bucket));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first, key;
    if (std::getline(fields, first, '\t') && std::getline(fields, key, '\t'))
      out[key] = srv.Cat(bucket, key);
  }
  return out;
}

// What keeps `got` from equal to `want`, one line per key.
std::string Differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      out += "missing " + k + "\n";
    } else if (it->second != v) {
      out += "differs " + k + " (" + std::to_string(it->second.size()) + " bytes, want " +
             std::to_string(v.size()) + ")\n";
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) out += "stray " + k + "\n";
  }
  return out;
}

TEST_P(CloudMirror, RoundsOfChangesConvergeAndTheNextJobDoesNothing) {
  const bool tls = GetParam();
  const uint64_t seed = static_cast<uint64_t>(EnvOr("ZENDRY_MIRROR_SEED", std::random_device{}()));
  std::printf("cloud mirror test: seed %llu (ZENDRY_MIRROR_SEED replays it)\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE(::testing::Message() << "ZENDRY_MIRROR_SEED=" << seed);
  testutil::TempDir certs, src, state;
  vornad_test::TestCA ca;
  if (tls) { ASSERT_EQ(vornad_test::MakeTestCA(certs.path(), "mirror", &ca), ""); }
  const std::string bucket = "mirror";
  Vornad srv({}, tls ? &ca : nullptr);
  ASSERT_TRUE(srv.ok());

  // A few files above 1 MiB go up in blocks.
  enginetest::Tree2k tree(src.path(), seed, {.bigPercent = 5, .bigMin = (1 << 20) + 1, .bigMax = 5 << 20});
  tree.Make(40);
  std::vector<std::string> args = {"--delete", "--state", state.path(), "--up-host", srv.URL(),
                                   "--rs-host", srv.URL()};
  if (tls) args.insert(args.end(), {"--ca-file", ca.caFile});
  args.insert(args.end(), {src.path(), "vorna:bucket=" + bucket + "&access_key=" + kAccessKey +
                                           "&secret_key=" + kSecretKey});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (round > 0) tree.Change();
    auto r = enginetest::RunTravix(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Differences(enginetest::Tree(src.path()), Bucket(srv, bucket)), "");
    auto again = enginetest::RunTravix(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "ok: nothing to do\n") << again.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CloudMirror, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace zendry::cloudtest
