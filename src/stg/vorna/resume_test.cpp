#include "stg/vorna/resume.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::vorna {
namespace {

namespace rio = api::resumable::io;
using Json = nlohmann::json;

constexpr int64_t kFsize = 2 * rio::kBlockSize + 5;  // blocks of 4 MiB, 4 MiB, 5 bytes

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// The file being uploaded, in memory.
class MemFile final : public io::ReaderAt {
 public:
  explicit MemFile(std::string data) : data(std::move(data)) {}
  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    if (off >= static_cast<int64_t>(data.size())) return {0, io::ErrEOF};
    const size_t n = std::min(len, data.size() - static_cast<size_t>(off));
    std::memcpy(buf, data.data() + off, n);
    return {n, n < len ? io::ErrEOF : Error()};
  }
  std::string data;
};

std::string Content() {
  // Random bytes: no two blocks alike.
  std::mt19937 rng(7);
  std::string s(kFsize, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The confirmation of a block's chunk [from, to) of `data`, as the upload
// reports it: the CRC is the chunk's alone.
rio::BlkputRet Chunk(const std::string& ctx, const std::string& data, int64_t block, uint32_t from,
                     uint32_t to) {
  rio::BlkputRet r;
  r.Ctx = ctx;
  r.Offset = to;
  r.Crc32 = Crc(std::string_view(data).substr((block << rio::kBlockBits) + from, to - from));
  return r;
}

class ResumeTest : public ::testing::Test {
 protected:
  UploadId Id() const { return {"bkt", "dir/big.bin", kFsize, 1700000000123456789, "ino\x01"}; }
  ResumeStore Store(env::Env* env = env::Env::Default()) {
    return ResumeStore(dir_.path(), env, [this] { return now_; }, 100);
  }
  // A saved file as BlockDone writes it for blocks 0 and 2.
  Json Saved() const {
    const std::string_view d = file_.data;
    return {{"v", 2},         {"bucket", "bkt"}, {"key", "dir/big.bin"},
            {"fsize", kFsize}, {"mtime", 1700000000123456789},
            {"ino", base64::UrlEncode("ino\x01")}, {"since", now_ - 10},
            {"blocks", {"ctx-A", "", "ctx_C="}},
            {"crcs", {Crc(d.substr(0, rio::kBlockSize)), 0, Crc(d.substr(2 * rio::kBlockSize))}}};
  }

  MemFile file_{Content()};
  testutil::TempDir dir_;
  int64_t now_ = 5000;
};

// Complete blocks are saved as they end (parts of a block are not); a later
// job finds them, with their sizes, and the state goes once it is removed.
TEST_F(ResumeTest, CompleteBlocksAreKeptForTheNextJob) {
  const ResumeStore store = Store();
  auto up = store.Open(Id());
  const std::string& d = file_.data;
  EXPECT_FALSE(up->Load(file_)) << "nothing saved yet";
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-a", d, 0, 0, 262144));  // a chunk, not the block
  EXPECT_FALSE(testutil::Exists(up->path()));
  up->BlockDone(2, 5, Chunk("ctx_C=", d, 2, 0, 5));
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-b", d, 0, 262144, 1 << 20));
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-A", d, 0, 1 << 20, rio::kBlockSize));
  EXPECT_EQ(up->path().find("big"), std::string::npos) << "names are hashed";

  now_ += 99;  // still inside the block lifetime
  auto again = store.Open(Id())->Load(file_);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0].Ctx, "ctx-A");
  EXPECT_EQ((*again)[0].Offset, static_cast<uint32_t>(rio::kBlockSize));
  EXPECT_EQ((*again)[1].Ctx, "");
  EXPECT_EQ((*again)[2].Ctx, "ctx_C=");
  EXPECT_EQ((*again)[2].Offset, 5u);

  EXPECT_NE(store.PathOf("bkt", "dir/big.bin"), store.PathOf("bkt", "dir/big.bin2"));
  EXPECT_NE(store.PathOf("a", "bc"), store.PathOf("ab", "c"));
  up->Remove();
  EXPECT_FALSE(testutil::Exists(up->path()));
}

// A saved file is outside input: whatever is wrong with it, the upload
// starts afresh and the file is gone.
TEST_F(ResumeTest, UnusableFilesAreRemoved) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string raw;  // instead of the JSON when set
  };
  const Case cases[] = {
      {"as saved (the control case)", [](Json&) {}, ""},
      {"not JSON", nullptr, "{\"v\":1,"},
      {"empty", nullptr, " "},
      {"an array", nullptr, "[1,2]"},
      {"another format", [](Json& j) { j["v"] = 3; }, ""},
      {"the format without CRCs", [](Json& j) { j["v"] = 1; j.erase("crcs"); }, ""},
      {"a CRC as text", [](Json& j) { j["crcs"][0] = "1"; }, ""},
      {"a CRC too large", [](Json& j) { j["crcs"][0] = 1ull << 32; }, ""},
      {"a CRC too few", [](Json& j) { j["crcs"].erase(2); }, ""},
      {"another key", [](Json& j) { j["key"] = "dir/other.bin"; }, ""},
      {"another size", [](Json& j) { j["fsize"] = kFsize + 1; }, ""},
      {"another time", [](Json& j) { j["mtime"] = 1; }, ""},
      {"another source file", [](Json& j) { j["ino"] = "aW5v"; }, ""},
      {"size as text", [](Json& j) { j["fsize"] = std::to_string(kFsize); }, ""},
      {"too many blocks", [](Json& j) { j["blocks"].push_back("ctx-D"); }, ""},
      {"too few blocks", [](Json& j) { j["blocks"].erase(2); }, ""},
      {"a block as a number", [](Json& j) { j["blocks"][1] = 7; }, ""},
      {"a comma in a ctx", [](Json& j) { j["blocks"][0] = "a,b"; }, ""},
      {"a slash in a ctx", [](Json& j) { j["blocks"][0] = "../../x"; }, ""},
      {"a ctx too long", [](Json& j) { j["blocks"][0] = std::string(2000, 'a'); }, ""},
      {"no block done", [](Json& j) { j["blocks"] = {"", "", ""}; }, ""},
      {"past the block lifetime", [this](Json& j) { j["since"] = now_ - 100; }, ""},
      {"from the future", [this](Json& j) { j["since"] = now_ + 1; }, ""},
      {"larger than any such file", nullptr, std::string(1 << 20, ' ')},
  };
  const ResumeStore store = Store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = store.Open(Id());
    Json j = Saved();
    if (c.edit) c.edit(j);
    testutil::WriteFile(up->path(), c.edit ? j.dump() : c.raw);
    const bool control = std::string(c.name).starts_with("as saved");
    EXPECT_EQ(up->Load(file_).has_value(), control);
    EXPECT_EQ(testutil::Exists(up->path()), control);
  }
}

// A state that cannot be saved costs only the resume: the upload's blocks
// are still taken, and the failure is not repeated for every block.
TEST_F(ResumeTest, ASaveThatFailsLeavesNothingBehind) {
  env::FaultEnv faulty(env::Env::Default());
  faulty.FailAt(env::Op::kWrite, 1, Error::Sys(ENOSPC), /*sticky=*/true);
  const ResumeStore store = Store(&faulty);
  auto up = store.Open(Id());
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-A", file_.data, 0, 0, rio::kBlockSize));
  up->BlockDone(1, rio::kBlockSize, Chunk("ctx-B", file_.data, 1, 0, rio::kBlockSize));
  EXPECT_FALSE(testutil::Exists(up->path()));
  EXPECT_FALSE(store.Open(Id())->Load(file_));
}

// Size, time and identity can all stay while the bytes change (a copy that
// keeps the time, an edit in place on a coarse clock): a saved block is
// joined only when the file's range still holds the bytes that were sent,
// and a block started again counts only its new chunks.
TEST_F(ResumeTest, BlocksWhoseBytesChangedAreSentAgain) {
  const ResumeStore store = Store();
  const std::string d = file_.data;
  auto up = store.Open(Id());
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-x", d, 0, 0, 1 << 20));
  // The service forgot the block (701): it starts again from its first chunk.
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-y", d, 0, 0, 262144));
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-A", d, 0, 262144, rio::kBlockSize));
  up->BlockDone(1, rio::kBlockSize, Chunk("ctx-B", d, 1, 0, rio::kBlockSize));
  up->BlockDone(2, 5, Chunk("ctx_C=", d, 2, 0, 5));

  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    std::vector<std::string> want;  // contexts Load gives back
  };
  const Case cases[] = {
      {"the same bytes", [](std::string&) {}, {"ctx-A", "ctx-B", "ctx_C="}},
      {"a byte of the first block", [](std::string& s) { s[7] ^= 1; }, {"", "ctx-B", "ctx_C="}},
      {"the last byte of the second block",
       [](std::string& s) { s[2 * rio::kBlockSize - 1] ^= 0x80; }, {"ctx-A", "", "ctx_C="}},
      {"the short last block", [](std::string& s) { s.back() ^= 1; }, {"ctx-A", "ctx-B", ""}},
      {"two blocks swapped",
       [](std::string& s) {
         std::swap_ranges(s.begin(), s.begin() + rio::kBlockSize, s.begin() + rio::kBlockSize);
       },
       {"", "", "ctx_C="}},
      {"cut short (the size was not looked at again)",
       [](std::string& s) { s.resize(rio::kBlockSize + 10); }, {"ctx-A", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile now(d);
    c.edit(now.data);
    auto got = store.Open(Id())->Load(now);
    ASSERT_TRUE(got);
    std::vector<std::string> ctxs;
    for (const auto& b : *got) ctxs.push_back(b.Ctx);
    EXPECT_EQ(ctxs, c.want);
  }
}

// Blocks the service no longer holds are dropped from the saved state; the
// others stay for the next job, and with none left the state goes.
TEST_F(ResumeTest, DroppedBlocksLeaveTheOthers) {
  const ResumeStore store = Store();
  const std::string& d = file_.data;
  auto up = store.Open(Id());
  up->BlockDone(0, rio::kBlockSize, Chunk("ctx-A", d, 0, 0, rio::kBlockSize));
  up->BlockDone(2, 5, Chunk("ctx_C=", d, 2, 0, 5));
  up->Drop({true, false, false});
  auto got = store.Open(Id())->Load(file_);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Ctx, "");
  EXPECT_EQ((*got)[2].Ctx, "ctx_C=");
  up->Drop({false, false, true});
  EXPECT_FALSE(testutil::Exists(up->path()));
}

}  // namespace
}  // namespace zendry::vorna
