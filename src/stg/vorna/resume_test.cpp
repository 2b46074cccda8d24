#include "stg/vorna/resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::vorna {
namespace {

namespace rio = api::resumable::io;
using Json = nlohmann::json;

constexpr int64_t kFsize = 2 * rio::kBlockSize + 5;  // blocks of 4 MiB, 4 MiB, 5 bytes

rio::BlkputRet Done(const std::string& ctx, uint32_t size) {
  rio::BlkputRet r;
  r.Ctx = ctx;
  r.Offset = size;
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
    return {{"v", 1},         {"bucket", "bkt"}, {"key", "dir/big.bin"},
            {"fsize", kFsize}, {"mtime", 1700000000123456789},
            {"ino", base64::UrlEncode("ino\x01")}, {"since", now_ - 10},
            {"blocks", {"ctx-A", "", "ctx_C="}}};
  }

  testutil::TempDir dir_;
  int64_t now_ = 5000;
};

// Complete blocks are saved as they end (parts of a block are not); a later
// job finds them, with their sizes, and the state goes once it is removed.
TEST_F(ResumeTest, CompleteBlocksAreKeptForTheNextJob) {
  const ResumeStore store = Store();
  auto up = store.Open(Id());
  EXPECT_FALSE(up->Load()) << "nothing saved yet";
  up->BlockDone(0, rio::kBlockSize, Done("ctx-A", 262144));  // a chunk, not the block
  EXPECT_FALSE(testutil::Exists(up->path()));
  up->BlockDone(2, 5, Done("ctx_C=", 5));
  up->BlockDone(0, rio::kBlockSize, Done("ctx-A", rio::kBlockSize));
  struct stat st {};
  ASSERT_EQ(::stat(up->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(up->path().find("big"), std::string::npos) << "names are hashed";

  now_ += 99;  // still inside the block lifetime
  auto again = store.Open(Id())->Load();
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
      {"another format", [](Json& j) { j["v"] = 2; }, ""},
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
    EXPECT_EQ(up->Load().has_value(), control);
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
  up->BlockDone(0, rio::kBlockSize, Done("ctx-A", rio::kBlockSize));
  up->BlockDone(1, rio::kBlockSize, Done("ctx-B", rio::kBlockSize));
  EXPECT_FALSE(testutil::Exists(up->path()));
  EXPECT_FALSE(store.Open(Id())->Load());
}

}  // namespace
}  // namespace zendry::vorna
