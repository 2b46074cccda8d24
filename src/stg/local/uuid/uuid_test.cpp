/*
 * Checks that sizes below 12 are refused with EINVAL, and checks the raw and encoded lengths. Also
 * checks that the counter bytes step by one between consecutive calls and that identities made on
 * four threads at once never repeat.
 */
#include "stg/local/uuid/uuid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "base/base64/base64.h"

namespace zendry::uuid {
namespace {

TEST(Uuid, MakeAndGen) {
  for (int n : {-1, 0, 11}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Make(n).err, Error::Sys(EINVAL));
    EXPECT_EQ(Gen(n).err, Error::Sys(EINVAL));
  }
  MakeResult m = Make(20);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.bytes.size(), 20u);

  GenResult g = Gen(12);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.text.size(), 16u);
  std::string raw;
  EXPECT_TRUE(base64::UrlDecode(g.text, &raw));
  EXPECT_EQ(raw.size(), 12u);
}

TEST(Uuid, CounterBytesStepByOne) {
  MakeResult a = Make(12), b = Make(12);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  auto counter = [](const std::string& s) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[0])) |
           static_cast<unsigned>(static_cast<unsigned char>(s[1])) << 8;
  };
  // The counter is read little-endian from bytes 0 and 1; masking with 0xffff lets a wrap from
  // 0xffff to 0 pass.
  EXPECT_EQ((counter(a.bytes) + 1) & 0xffff, counter(b.bytes));
  EXPECT_NE(a.bytes.substr(2), b.bytes.substr(2)) << "random part repeated";
}

TEST(Uuid, DistinctAcrossThreads) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (auto& out : got) {
    ts.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(Gen(12).text);
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  // Four threads times 500 identities give 2000 only if no two repeat.
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace zendry::uuid
