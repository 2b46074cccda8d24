// The server over loopback HTTP on a data folder whose disk fails: every
// failing step of storing an object must reach the client as an error reply
// and leave the store as it was (no half object, an old object whole).
#include "vornad/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/base64/base64.h"
#include "base/env/fault_env.h"
#include "testutil/testutil.h"
#include "vornad/util.h"

namespace zendry::vornad {
namespace {

constexpr char kAk[] = "test-ak";
constexpr char kSk[] = "test-sk";

std::string Token(const std::string& scope) {
  const nlohmann::json policy = {{"scope", scope}, {"deadline", NowSeconds() + 3600}};
  const std::string encoded = base64::UrlEncode(policy.dump());
  return std::string(kAk) + ":" + base64::UrlEncode(HmacSha1(kSk, encoded)) + ":" + encoded;
}

// Names in a folder of the data directory.
std::set<std::string> Names(const std::string& dir) {
  std::vector<env::DirChild> children;
  EXPECT_FALSE(env::Env::Default()->GetChildren(dir, false, &children));
  std::set<std::string> out;
  for (const auto& c : children) out.insert(c.name);
  return out;
}

class FailingDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.Add(kAk, kSk);
    ASSERT_FALSE(Store::Open(dir_.Sub("data"), true, &store_, &fault_));
    ServerOptions options;
    options.quiet = true;
    server_ = std::make_unique<Server>(keys_, *store_, options);
    ASSERT_FALSE(server_->Bind(&port_));
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }

  httplib::Result Upload(const std::string& key, const std::string& data) {
    httplib::Client http("127.0.0.1", port_);
    const httplib::MultipartFormDataItems items = {
        {"token", Token("bkt:" + key), "", ""},
        {"key", key, "", ""},
        {"file", data, key, "application/octet-stream"},
    };
    return http.Post("/", items);
  }

  // The object's content as the store has it, or "<missing>".
  std::string Content(const std::string& key) {
    ObjectInfo info;
    if (Error err = store_->Stat("bkt", key, &info)) {
      return err == ErrNoSuchObject ? "<missing>" : "<" + err.Text() + ">";
    }
    return testutil::ReadFile(store_->BlobPath(info));
  }

  testutil::TempDir dir_;
  env::FaultEnv fault_{env::Env::Default()};
  Keyring keys_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(FailingDiskTest, EveryFailingStepGivesAnErrorReplyAndKeepsTheOldObject) {
  struct Case {
    const char* name;
    env::Op op;
    const char* path;  // under the data folder: the first call of `op` on it fails
    bool replaced;     // the failure came after the new object was in place
  };
  // One upload: create a file in tmp/, write, flush and close it, rename it
  // into blobs/, flush blobs/, then save the metadata in objects/ (create a
  // temporary file, write, flush, close, rename, flush objects/). Each step
  // is named by its path: how many writes the body takes depends on how it
  // arrives.
  const Case cases[] = {
      {"create temp", env::Op::kOpenWrite, "tmp/", false},
      {"write temp", env::Op::kWrite, "tmp/", false},
      {"flush temp", env::Op::kSync, "tmp/", false},
      {"close temp", env::Op::kClose, "tmp/", false},
      {"rename blob", env::Op::kRename, "blobs/", false},
      {"flush blobs", env::Op::kSyncDir, "blobs", false},
      {"create meta", env::Op::kOpenWrite, "objects/", false},
      {"write meta", env::Op::kWrite, "objects/", false},
      {"flush meta", env::Op::kSync, "objects/", false},
      {"close meta", env::Op::kClose, "objects/", false},
      {"rename meta", env::Op::kRename, "objects/", false},
      // The reply is an error (the object may not survive a power cut), but
      // the store holds the new object whole and the old bytes are gone.
      {"flush objects", env::Op::kSyncDir, "objects", true},
  };
  const std::string replacement(300 * 1024, 'n');  // several writes into the temp file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault_.Reset();
    ASSERT_EQ(Upload("obj", "old content")->status, 200);
    const std::set<std::string> blobs = Names(dir_.Sub("data/blobs"));
    const std::set<std::string> objects = Names(dir_.Sub("data/objects"));

    const std::string path = dir_.Sub(std::string("data/") + c.path);
    fault_.FailOn(c.op, env::FaultEnv::PathContains(path), 1, Error::Sys(EIO));
    const httplib::Result replace = Upload("obj", replacement);
    ASSERT_TRUE(replace);
    EXPECT_EQ(replace->status, 500);
    EXPECT_TRUE(nlohmann::json::parse(replace->body, nullptr, false).contains("error"));
    // The fault was for that one call: the next upload goes through.
    const httplib::Result fresh = Upload("new", "new content");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);

    EXPECT_EQ(Content("obj"), c.replaced ? replacement : "old content");
    EXPECT_EQ(Content("new"), "new content");
    ASSERT_EQ(store_->Delete("bkt", "new"), Error());
    EXPECT_EQ(Names(dir_.Sub("data/blobs")).size(), 1u);
    if (!c.replaced) {
      EXPECT_EQ(Names(dir_.Sub("data/blobs")), blobs);
    }
    EXPECT_EQ(Names(dir_.Sub("data/objects")), objects);
    ASSERT_EQ(store_->Delete("bkt", "obj"), Error());
    EXPECT_TRUE(Names(dir_.Sub("data/tmp")).empty());
  }
}

TEST_F(FailingDiskTest, FullDiskRefusesTheUploadAndTheStoreConvergesAfter) {
  for (const int64_t room : {0, 1000, 100 * 1024}) {
    SCOPED_TRACE(room);
    fault_.Reset();
    fault_.LimitWrites(room);
    const httplib::Result r = Upload("big", std::string(200 * 1024, 'b'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(Content("big"), "<missing>");
    EXPECT_TRUE(Names(dir_.Sub("data/blobs")).empty());
    EXPECT_TRUE(Names(dir_.Sub("data/objects")).empty());
    EXPECT_TRUE(Names(dir_.Sub("data/tmp")).empty());
  }
  fault_.Reset();
  ASSERT_EQ(Upload("big", std::string(200 * 1024, 'b'))->status, 200);
  EXPECT_EQ(Content("big"), std::string(200 * 1024, 'b'));
}

}  // namespace
}  // namespace zendry::vornad
