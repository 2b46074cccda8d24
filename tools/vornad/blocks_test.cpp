/*
 * Runs Blocks against real temporary folders. Body stands in for a request body that arrives in
 * pieces and can fail partway, and Crc, Pattern and Hex8Of give expected values to compare with.
 * The tests drive the resumable-upload path from Mkblk through Bput to Join or Release. They also
 * check how contexts are refused, retired by a resend or by the 64-state cap, and lost when the
 * data cannot be written or the block passes its lifetime. A last test builds a second Blocks on
 * the same folder to check what survives a restart.
 */
#include "vornad/blocks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/base64/base64.h"
#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::vornad {
namespace {

// A body that arrives in pieces of at most `piece` bytes; with `fail_after`
// the reading fails once that many bytes have been delivered.
BodyReader Body(std::string data, size_t piece = 1000, size_t fail_after = SIZE_MAX) {
  // The data is copied into the closure, so the body stays readable after the caller's string is
  // gone.
  return [data = std::move(data), piece, fail_after](const auto& sink) {
    for (size_t off = 0; off < data.size(); off += piece) {
      // The check runs before each piece. With piece 500 and fail_after 1000, two pieces (1000
      // bytes) are delivered and then the read fails.
      if (off >= fail_after) return false;
      if (!sink(data.data() + off, std::min(piece, data.size() - off))) return false;
    }
    return true;
  };
}

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // Wraps as char arithmetic, so long patterns repeat but adjacent bytes differ.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::string Hex8Of(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

class BlocksTest : public ::testing::Test {
 protected:
  std::string Join(const std::vector<std::string>& ctxs, uint64_t fsize, Verdict* v) {
    std::string out;
    *v = blocks_.Join(ctxs, fsize, [&](const char* d, size_t n) {
      out.append(d, n);
      return true;
    });
    return out;
  }

  testutil::TempDir dir_;
  // Built after dir_ because members are set up in declaration order, so the folder exists when
  // Blocks reads it.
  Blocks blocks_{dir_.path()};
};

TEST_F(BlocksTest, ChunksJoinIntoTheFile) {
  const std::string a = Pattern(kBlockSize, 'a');
  const std::string b = Pattern(5, 'b');
  BlkputReply r;
  // One 256 KiB chunk, then 1 MiB chunks. substr clamps the last one, so the loop runs four times
  // (offsets 262144, 1310720, 2359296, 3407872) and the last chunk holds 786432 bytes.
  ASSERT_TRUE(blocks_.Mkblk(kBlockSize, Body(a.substr(0, 262144)), &r).ok());
  EXPECT_EQ(r.offset, 262144u);
  EXPECT_EQ(r.crc32, Crc(a.substr(0, 262144)));
  while (r.offset < kBlockSize) {
    const uint32_t off = r.offset;
    const std::string chunk = a.substr(off, 1 << 20);
    ASSERT_TRUE(blocks_.Bput(r.ctx, off, Body(chunk), false, &r).ok());
    EXPECT_EQ(r.offset, off + chunk.size());
    EXPECT_EQ(r.crc32, Crc(chunk));
  }
  EXPECT_EQ(r.checksum.size(), 8u);
  BlkputReply last;
  ASSERT_TRUE(blocks_.Mkblk(5, Body(b), &last).ok());
  Verdict v;
  EXPECT_EQ(Join({r.ctx, last.ctx}, a.size() + b.size(), &v), a + b);
  EXPECT_TRUE(v.ok()) << v.error;
  EXPECT_EQ(blocks_.Count(), 2u);
  blocks_.Release({r.ctx, last.ctx});
  EXPECT_EQ(blocks_.Count(), 0u);
  Join({r.ctx, last.ctx}, a.size() + b.size(), &v);
  EXPECT_EQ(v.code, kStatusInvalidCtx) << "released blocks are gone";
}

TEST_F(BlocksTest, InvalidContexts) {
  BlkputReply r;
  ASSERT_TRUE(blocks_.Mkblk(100, Body("0123456789"), &r).ok());
  std::string raw;
  ASSERT_TRUE(base64::UrlDecode(r.ctx, &raw));
  std::string flipped_offset = raw;
  // The offset field is bytes 20 to 23. Byte 23 is its low byte, so the offset 10 becomes 11 while
  // the HMAC stays that of 10.
  flipped_offset[16 + 7] ^= 1;  // offset field, HMAC left as it was
  // On the same folder, so it reads the same secret file. Its ctx authenticates, but its block was
  // made after `blocks_` loaded the folder and is not in `blocks_`'s table, so Resolve answers
  // 701.
  Blocks other(dir_.path());
  BlkputReply other_r;
  ASSERT_TRUE(other.Mkblk(100, Body("x"), &other_r).ok());
  struct Case {
    const char* name;
    std::string ctx;
  };
  const std::array cases = {
      Case{"not base64", "!!!!"},
      Case{"empty", ""},
      Case{"truncated", r.ctx.substr(0, 40)},
      Case{"field changed", base64::UrlEncode(flipped_offset)},
      Case{"made by another server secret", other_r.ctx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlkputReply out;
    EXPECT_EQ(blocks_.Bput(c.ctx, 10, Body("abc"), false, &out).code, kStatusInvalidCtx);
  }
  BlkputReply out;
  // 11 differs from the ctx's offset 10. 91 bytes from offset 10 pass the block's end at 100.
  EXPECT_EQ(blocks_.Bput(r.ctx, 11, Body("abc"), false, &out).code, 400) << "offset not the ctx's";
  EXPECT_EQ(blocks_.Bput(r.ctx, 10, Body(std::string(91, 'x')), false, &out).code, 400)
      << "chunk past the block's end";
  ASSERT_TRUE(blocks_.Bput(r.ctx, 10, Body(std::string(90, 'x')), false, &out).ok())
      << "the refused chunks left the block as it was";
  EXPECT_EQ(out.offset, 100u);
}

TEST_F(BlocksTest, ResendWithOlderCtxRetiresLaterOnes) {
  // A client whose reply was lost sends the chunk again with the ctx it
  // still has; the block is cut back there and the lost reply's ctx dies.
  BlkputReply first, lost, again;
  ASSERT_TRUE(blocks_.Mkblk(30, Body("aaaaaaaaaa"), &first).ok());
  ASSERT_TRUE(blocks_.Bput(first.ctx, 10, Body("bbbbbbbbbb"), false, &lost).ok());
  // Append cuts the block back to 10 and drops the state at 20 that `lost` names. The new state at
  // 20 carries a fresh nonce.
  ASSERT_TRUE(blocks_.Bput(first.ctx, 10, Body("cccccccccc"), false, &again).ok());
  EXPECT_EQ(again.offset, 20u);
  BlkputReply out;
  EXPECT_EQ(blocks_.Bput(lost.ctx, 20, Body("dddddddddd"), false, &out).code, kStatusInvalidCtx);
  ASSERT_TRUE(blocks_.Bput(again.ctx, 20, Body("dddddddddd"), false, &out).ok());
  Verdict v;
  EXPECT_EQ(Join({out.ctx}, 30, &v), "aaaaaaaaaaccccccccccdddddddddd");
  EXPECT_TRUE(v.ok()) << v.error;
}

TEST_F(BlocksTest, OnlyTheLatestContextsStayValid) {
  BlkputReply first, r;
  ASSERT_TRUE(blocks_.Mkblk(1000, Body("a"), &first).ok());
  r = first;
  std::vector<BlkputReply> replies;
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(blocks_.Bput(r.ctx, r.offset, Body("b"), false, &r).ok());
    replies.push_back(r);
  }
  BlkputReply out;
  // The first ctx, at offset 1, was pushed out when the states passed 64. replies[10] is at offset
  // 12 and is among the 64 kept.
  EXPECT_EQ(blocks_.Bput(first.ctx, 1, Body("c"), false, &out).code, kStatusInvalidCtx);
  EXPECT_TRUE(blocks_.Bput(replies[10].ctx, replies[10].offset, Body("c"), false, &out).ok());
}

TEST_F(BlocksTest, FailedBodyKeepsTheBlockAtItsOffset) {
  BlkputReply r, out;
  ASSERT_TRUE(blocks_.Mkblk(3000, Body(std::string(1000, 'a')), &r).ok());
  // Only 1000 bytes of the 2000 arrive, so the request is refused with 400 and the block is cut
  // back to 1000.
  EXPECT_EQ(blocks_.Bput(r.ctx, 1000, Body(std::string(2000, 'b'), 500, 1000), false, &out).code, 400);
  ASSERT_TRUE(blocks_.Bput(r.ctx, 1000, Body(std::string(2000, 'c')), false, &out).ok());
  Verdict v;
  EXPECT_EQ(Join({out.ctx}, 3000, &v), std::string(1000, 'a') + std::string(2000, 'c'));
  // Fails after 50 of 100 bytes. Mkblk removes the half-made block, leaving only the earlier one.
  EXPECT_EQ(blocks_.Mkblk(100, Body(std::string(100, 'a'), 10, 50), &out).code, 400);
  EXPECT_EQ(blocks_.Count(), 1u) << "a block whose first chunk failed is not kept";
}

TEST(BlocksFullDiskTest, AFullDiskIsAServerErrorThatNamesItAndTheBlockResumes) {
  testutil::TempDir dir;
  env::FaultEnv fenv(env::Env::Default());
  Blocks blocks(dir.path(), &fenv);
  BlkputReply r, out;
  ASSERT_TRUE(blocks.Mkblk(3000, Body(std::string(1000, 'a')), &r).ok());
  // The fault env makes the next chunk's write fail. The reply must carry both the write error
  // text and the ENOSPC text.
  fenv.LimitWrites(500);
  const Verdict v = blocks.Bput(r.ctx, 1000, Body(std::string(2000, 'b')), false, &out);
  EXPECT_EQ(v.code, 500) << v.error;
  EXPECT_NE(v.error.find("cannot write the block"), std::string::npos) << v.error;
  EXPECT_NE(v.error.find(Error::Sys(ENOSPC).Text()), std::string::npos) << v.error;
  // Room again: the same chunk goes on from the block's offset.
  fenv.LimitWrites(-1);
  // The failed chunk left the state at 1000, so the same ctx works again.
  ASSERT_TRUE(blocks.Bput(r.ctx, 1000, Body(std::string(2000, 'b')), false, &out).ok());
  Verdict joined;
  std::string got;
  joined = blocks.Join({out.ctx}, 3000, [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_TRUE(joined.ok()) << joined.error;
  EXPECT_EQ(got, std::string(1000, 'a') + std::string(2000, 'b'));
}

TEST_F(BlocksTest, WrongCrcIsReportedButDataKept) {
  BlkputReply r, out;
  ASSERT_TRUE(blocks_.Mkblk(6, Body("abc"), &r).ok());
  ASSERT_TRUE(blocks_.Bput(r.ctx, 3, Body("def"), true, &out).ok());
  EXPECT_NE(out.crc32, Crc("def"));
  Verdict v;
  EXPECT_EQ(Join({out.ctx}, 6, &v), "abcdef");
}

TEST_F(BlocksTest, JoinChecks) {
  BlkputReply part, full, small;
  ASSERT_TRUE(blocks_.Mkblk(10, Body("abc"), &part).ok());
  ASSERT_TRUE(blocks_.Mkblk(3, Body("xyz"), &small).ok());
  const std::string big = Pattern(kBlockSize, 'q');
  // Fed in 1 MiB pieces, so the first chunk alone fills the block.
  ASSERT_TRUE(blocks_.Mkblk(kBlockSize, Body(big, 1 << 20), &full).ok());
  struct Case {
    const char* name;
    std::vector<std::string> ctxs;
    uint64_t fsize;
    int code;
  };
  // "short block not last" puts the 3-byte block first, so it is refused before sizes are added.
  // In "fsize does not add up", 4194304 + 3 is 4194307, not 4194308. "AAAA" decodes to 3 bytes,
  // not 48.
  const std::array cases = {
      Case{"incomplete block", {part.ctx}, 10, 400},
      Case{"short block not last", {small.ctx, full.ctx}, kBlockSize + 3, 400},
      Case{"fsize does not add up", {full.ctx, small.ctx}, kBlockSize + 4, 400},
      Case{"unknown ctx", {"AAAA"}, 0, kStatusInvalidCtx},
      Case{"no blocks and no bytes", {}, 0, 200},
      Case{"good", {full.ctx, small.ctx}, kBlockSize + 3, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v;
    Join(c.ctxs, c.fsize, &v);
    EXPECT_EQ(v.code, c.code) << v.error;
  }
  BlkputReply out;
  EXPECT_EQ(blocks_.Mkblk(0, Body(""), &out).code, 400);
  EXPECT_EQ(blocks_.Mkblk(kBlockSize + 1, Body("a"), &out).code, 400);
}

// A block not used for its lifetime is dropped, file and all: its contexts
// get 701 from then on. Each use starts the lifetime again.
TEST_F(BlocksTest, UnusedBlocksEndAfterTheirLifetime) {
  int64_t now = 1000;
  // A 60-second lifetime on a clock the test moves by hand.
  Blocks blocks(dir_.path(), env::Env::Default(), 60, [&] { return now; });
  BlkputReply used, idle;
  ASSERT_TRUE(blocks.Mkblk(10, Body("01234"), &used).ok());
  ASSERT_TRUE(blocks.Mkblk(5, Body("abcde"), &idle).ok());
  now += 59;
  ASSERT_TRUE(blocks.Bput(used.ctx, 5, Body("56"), false, &used).ok());
  now += 1;  // `idle` reaches its lifetime, `used` was used a second ago
  BlkputReply out;
  // The sweep at the start of this Bput sees idle at 1060 - 1000 = 60, which reaches the lifetime,
  // while `used`, last used at 1059, is 1 second old.
  EXPECT_TRUE(blocks.Bput(used.ctx, 7, Body("789"), false, &out).ok());
  EXPECT_EQ(blocks.Count(), 1u);
  const Verdict v = blocks.Join({idle.ctx}, 5, [](const char*, size_t) { return true; });
  EXPECT_EQ(v.code, kStatusInvalidCtx);
  now += 60;
  // At 1120 `used` has gone 60 seconds since 1060. The sweep at the start of this Bput drops it
  // before the empty body is looked at.
  EXPECT_EQ(blocks.Bput(out.ctx, 10, Body(""), false, &out).code, kStatusInvalidCtx);
  EXPECT_EQ(blocks.Count(), 0u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"secret"}) << "only the folder's secret stays";
}

// Blocks outlive the server: a new one on the same folder takes up the
// contexts the old one issued and the bytes behind them, and still drops
// blocks by their lifetime. A block whose files cannot be trusted, or a
// folder whose secret is gone, starts nothing from them.
TEST(BlocksRestartTest, BlocksOutliveARestart) {
  struct Case {
    const char* name;
    int64_t later;  // seconds between the two servers
    std::function<void(const std::string& dir)> damage;
    bool kept;
  };
  const Case cases[] = {
      {"a restart", 10, nullptr, true},
      {"past the lifetime", 60, nullptr, false},
      {"a damaged state", 10,
       [](const std::string& dir) {
         for (const auto& e : std::filesystem::directory_iterator(dir)) {
           // The truncated JSON cannot be parsed, so the second server drops the block.
           if (e.path().extension() == ".state") testutil::WriteFile(e.path().string(), "{\"size\":");
         }
       },
       false},
      {"the block's bytes cut short", 10,
       [](const std::string& dir) {
         for (const auto& e : std::filesystem::directory_iterator(dir)) {
           // The kept states are at offsets 5 and 7, both past 3 bytes. No state is left, and the
           // block is dropped.
           if (e.path().extension().empty() && e.path().filename() != "secret") std::filesystem::resize_file(e.path(), 3);
         }
       },
       false},
      {"the secret lost", 10, [](const std::string& dir) { std::filesystem::remove(dir + "/secret"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    int64_t now = 1000;
    BlkputReply rep;
    {
      Blocks first(dir.path(), env::Env::Default(), 60, [&] { return now; });
      ASSERT_TRUE(first.Mkblk(10, Body("01234"), &rep).ok());
      ASSERT_TRUE(first.Bput(rep.ctx, 5, Body("56"), false, &rep).ok());
    }
    if (c.damage) c.damage(dir.path());
    // With lifetime 60 and last use at 1000, a start at 1010 keeps the block; at 1060 it is
    // dropped.
    now += c.later;
    Blocks second(dir.path(), env::Env::Default(), 60, [&] { return now; });
    EXPECT_EQ(second.Count(), c.kept ? 1u : 0u);
    BlkputReply out;
    const Verdict v = second.Bput(rep.ctx, 7, Body("789"), false, &out);
    if (!c.kept) {
      EXPECT_EQ(v.code, kStatusInvalidCtx);
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().filename() != "secret";
      EXPECT_EQ(files, 0u) << "the dropped block's files go";
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error;
    // The block CRC comes from the state kept on disk for offset 7, continued over "789", so it
    // matches the CRC of all ten bytes.
    EXPECT_EQ(out.checksum, Hex8Of(Crc("0123456789")));
    std::string joined;
    ASSERT_TRUE(second.Join({out.ctx}, 10, [&](const char* d, size_t n) {
      joined.append(d, n);
      return true;
    }).ok());
    EXPECT_EQ(joined, "0123456789");
  }
}

}  // namespace
}  // namespace zendry::vornad
