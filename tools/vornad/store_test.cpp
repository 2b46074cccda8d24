/*
 * Exercises Store against a fresh data folder per test: the fixture opens it as the serving
 * process, writes objects through NewTemp, Write and Commit, and reads them back through Stat and
 * BlobPath. The tests check that hostile bucket and key texts never reach the file system, how
 * replacing and exclusive commits treat blobs and tmp/, the error codes and list order of move,
 * copy and delete, and that the folder lock admits one server.
 */
#include "vornad/store.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "testutil/testutil.h"

namespace zendry::vornad {
namespace {

// A folder that cannot be opened yields an empty set, so a missing folder counts as holding zero
// entries.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // Opening with serve set makes this fixture hold the folder's lock, which OneServerPerFolder
  // depends on.
  void SetUp() override { ASSERT_FALSE(Store::Open(dir_.Sub("data"), true, &store_)); }

  // The first error of NewTemp, Write or Commit is returned; mime_type and customer stay empty and
  // no stored info is asked for.
  Error Put(const std::string& bucket, const std::string& key, std::string_view data,
            bool exclusive = false) {
    std::unique_ptr<TempFile> tmp;
    if (Error err = store_->NewTemp(&tmp)) return err;
    if (Error err = tmp->Write(data.data(), data.size())) return err;
    ObjectInfo info;
    info.bucket = bucket;
    info.key = key;
    return store_->Commit(std::move(tmp), info, exclusive, nullptr);
  }
  std::string Content(const std::string& bucket, const std::string& key) {
    ObjectInfo info;
    // An error is returned as its text in angle brackets, so a test can compare a missing object
    // against a plain string.
    if (Error err = store_->Stat(bucket, key, &info)) return "<" + err.Text() + ">";
    return testutil::ReadFile(store_->BlobPath(info));
  }

  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NamesNeverBecomePaths) {
  // Traversal, absolute, empty and newline keys, a key equal to the lock file's name, and a key
  // with ":" (only buckets exclude it) are all stored under the bucket "../b".
  const std::array keys = {"../../escape", "/abs/path", "a/b/c.txt", "..", "", "with\nnewline",
                           "lock", "x:y"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    ASSERT_FALSE(Put("../b", key, std::string("data of ") + key));
  }
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"data"});
  EXPECT_EQ(Names(dir_.Sub("data")),
            (std::set<std::string>{"objects", "blobs", "blocks", "tmp", "lock"}));
  for (const std::string& n : Names(dir_.Sub("data/objects"))) {
    // Position 64 is the first non-hex character, so each name is 64 hex digits of SHA-256
    // followed by a suffix.
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 64u) << n;
  }
  EXPECT_EQ(Names(dir_.Sub("data/tmp")).size(), 0u);
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Content("../b", key), std::string("data of ") + key);
  }
  std::vector<ObjectInfo> list;
  ASSERT_FALSE(store_->List(std::string("../b"), &list));
  ASSERT_EQ(list.size(), keys.size());
  // Listing is ordered by key, so the empty key comes first; its content "data of " is 8 bytes.
  EXPECT_EQ(list[0].key, "");
  EXPECT_EQ(list[0].fsize, 8);
}

TEST_F(StoreTest, ReplaceAndExclusive) {
  ASSERT_FALSE(Put("b", "k", "one"));
  EXPECT_EQ(Put("b", "k", "two", true), ErrObjectExists);
  EXPECT_EQ(Content("b", "k"), "one");
  ASSERT_FALSE(Put("b", "k", "three"));
  EXPECT_EQ(Content("b", "k"), "three");
  // Only "three"'s blob is left: replacing removed "one"'s, and the refused "two" never became a
  // blob.
  EXPECT_EQ(Names(dir_.Sub("data/blobs")).size(), 1u) << "the replaced content is removed";
  EXPECT_EQ(Names(dir_.Sub("data/tmp")).size(), 0u) << "the refused upload is removed";
}

TEST_F(StoreTest, MoveCopyDelete) {
  ASSERT_FALSE(Put("b", "src", "S"));
  ASSERT_FALSE(Put("b", "taken", "T"));
  EXPECT_EQ(store_->Move("b", "missing", "b", "x"), ErrNoSuchObject);
  EXPECT_EQ(store_->Move("b", "src", "b", "taken"), ErrObjectExists);
  EXPECT_EQ(store_->Move("b", "src", "b", "src"), ErrObjectExists);
  EXPECT_EQ(store_->Copy("b", "src", "b", "taken"), ErrObjectExists);
  EXPECT_EQ(store_->Copy("b", "missing", "b", "x"), ErrNoSuchObject);
  ASSERT_FALSE(store_->Copy("b", "src", "c", "copy"));
  ASSERT_FALSE(store_->Move("b", "src", "b", "moved"));
  EXPECT_EQ(Content("b", "src"), "<no such file or directory>");
  EXPECT_EQ(Content("b", "moved"), "S");
  EXPECT_EQ(Content("c", "copy"), "S");
  EXPECT_EQ(Content("b", "taken"), "T");
  ASSERT_FALSE(store_->Delete("b", "moved"));
  EXPECT_EQ(store_->Delete("b", "moved"), ErrNoSuchObject);
  // The copy shares the blob by hard link, so deleting the moved object does not take the copy's
  // bytes.
  EXPECT_EQ(Content("c", "copy"), "S") << "the copy keeps its bytes";
  std::vector<ObjectInfo> all;
  ASSERT_FALSE(store_->List(std::nullopt, &all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].bucket + "/" + all[0].key, "b/taken");
  EXPECT_EQ(all[1].bucket + "/" + all[1].key, "c/copy");
}

TEST_F(StoreTest, OneServerPerFolder) {
  std::unique_ptr<Store> second;
  // The fixture already holds the lock, so a second serving Open fails, while a non-serving Open
  // succeeds.
  EXPECT_TRUE(Store::Open(dir_.Sub("data"), true, &second));
  EXPECT_FALSE(Store::Open(dir_.Sub("data"), false, &second)) << "readers need no lock";
}

}  // namespace
}  // namespace zendry::vornad
