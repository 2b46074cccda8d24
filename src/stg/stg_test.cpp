/*
 * Tests address parsing, opener lookup, OpenMultiDest and the Multi fan-out. The Multi tests use
 * local folders in temporary directories or scripted fake destinations. Put is checked for full
 * copies and for destinations that stop or fail, and for a source read error passing through.
 * Delete and Move are checked for how per-destination results fold into one error.
 */
#include "stg/stg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors/errors.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "testutil/testutil.h"

namespace zendry::stg {
namespace {

using testutil::TempDir;

// Rows such as "C:\\data" (one letter), "ab1:x" (a digit after two letters) and "local" (no colon)
// all give ""; "ab:" shows that nothing need follow the colon.
TEST(ParseProto, Schemes) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"local:base=x", "local"},
      {"vorna:bucket=b", "vorna"},
      {"ftp://host/dir", "ftp"},
      {"LOCAL:base=x", "LOCAL"},
      {"Local:base=x", "Local"},
      {"C:\\data", ""},
      {"D:/x", ""},
      {"\\\\server\\share", ""},
      {"/home/u/data", ""},
      {"relative/dir", ""},
      {"local", ""},
      {"", ""},
      {":x", ""},
      {"ab1:x", ""},
      {"ab:", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParseProto(c.path), c.want);
  }
}

class StgTest : public ::testing::Test {
 protected:
  // The opener tables are process-wide, so RegisterBuiltins runs before each test; openers that
  // tests register themselves also stay in the tables.
  void SetUp() override { RegisterBuiltins(); }
};

TEST_F(StgTest, SchemeWithoutOpenerIsBareInvalidArgument) {
  // The scheme lookup is exact, so "LOCAL" and "Local" do not find "local". The test expects no
  // source opener for "vorna" and the bare EINVAL with a null source for every row.
  for (const char* cfg : {"vorna:bucket=b", "LOCAL:base=/tmp", "Local:base=/tmp", "nope:x"}) {
    SCOPED_TRACE(cfg);
    SourceResult r = OpenSource(cfg);
    EXPECT_EQ(r.err, Error::Sys(EINVAL));
    EXPECT_EQ(r.src, nullptr);
  }
  DestResult d = OpenDest("nope:x");
  EXPECT_EQ(d.err, Error::Sys(EINVAL));
}

TEST_F(StgTest, OpenerGetsTheWholeText) {
  std::string seen;
  // The opener runs synchronously inside OpenDest, so capturing `seen` by reference is enough to
  // observe the text it was given.
  RegisterDest("tseen", [&](std::string_view cfg) {
    seen = std::string(cfg);
    return DestResult{nullptr, Error::New("refused")};
  });
  DestResult r = OpenDest("tseen:a=1&b=2");
  EXPECT_EQ(seen, "tseen:a=1&b=2");
  EXPECT_EQ(r.err.Text(), "refused");
}

// With no ';' OpenMultiDest returns the single destination itself, not a Multi, so its own
// ErrNoSuchEntry reaches the caller.
TEST_F(StgTest, SingleDestinationIsUsedDirectly) {
  TempDir d;
  DestResult r = OpenMultiDest(d.path());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(dynamic_cast<Multi*>(r.dest.get()), nullptr);
  EXPECT_EQ(r.dest->Eigen(), d.path());
  // Its own errors reach the caller unchanged.
  EXPECT_EQ(r.dest->Delete("gone.txt"), proto::ErrNoSuchEntry);
}

TEST_F(StgTest, TwoFoldersOpenAsMulti) {
  TempDir a, b;
  // A bare folder path and a "local:" address can be mixed. The Multi's Eigen joins the two
  // folders in address order.
  DestResult r = OpenMultiDest(a.path() + ";local:base=" + b.path());
  ASSERT_FALSE(r.err) << r.err.Text();
  auto* m = dynamic_cast<Multi*>(r.dest.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(r.dest->Eigen(), a.path() + ";" + b.path());
  EXPECT_EQ(r.dest->DisplayBase(), "");
  // Close forgets the destinations, which is why Eigen is "" right after it.
  EXPECT_FALSE(r.dest->Close());
  EXPECT_EQ(r.dest->Eigen(), "");
}

TEST_F(StgTest, FailingPartKeepsItsTextOutOfTheError) {
  RegisterDest("tfail", [](std::string_view) {
    return DestResult{nullptr, Error::New("login refused")};
  });
  TempDir a;
  // The failing part carries a secret-looking value. The error text is the opener's own, and the
  // detail chain carries the prefix but never the part's text.
  DestResult r = OpenMultiDest(a.path() + ";tfail:secret_key=hush");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "login refused");
  const std::string chain = errors::Detail(r.err);
  EXPECT_THAT(chain, ::testing::HasSubstr("OpenDest failed:"));
  EXPECT_THAT(chain, ::testing::Not(::testing::HasSubstr("hush")));
}

// Builds a minimal entry with only its key set; Put in these tests needs nothing more.
proto::EntryRef entry(const std::string& key) {
  auto e = std::make_shared<proto::Entry>();
  e->Key = key;
  return e;
}

// Builds the Multi directly over local folders, without address parsing, so each test controls the
// destinations exactly.
std::unique_ptr<Multi> multiOver(const std::vector<std::string>& roots) {
  std::vector<std::unique_ptr<proto::Destination>> dests;
  for (const std::string& root : roots) {
    DestResult r = local::OpenDest(root);
    EXPECT_FALSE(r.err);
    dests.push_back(std::move(r.dest));
  }
  return std::make_unique<Multi>(std::move(dests));
}

TEST_F(StgTest, PutWritesEveryFolderFromOneRead) {
  TempDir a, b;
  auto m = multiOver({a.path(), b.path()});
  // Larger than one copy buffer, so the pipes pass several chunks.
  std::string data;
  // The numbers joined by commas reach at least 3 MiB, so the content is not a repeating block and
  // a misplaced chunk would show.
  for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) data += std::to_string(i) + ",";
  io::StringReader src(data);
  EXPECT_FALSE(m->Put(entry("d/big.bin"), src, ""));
  EXPECT_EQ(testutil::ReadFile(a.Sub("d/big.bin")), data);
  EXPECT_EQ(testutil::ReadFile(b.Sub("d/big.bin")), data);
}

TEST_F(StgTest, PutOneFolderFailingIsPartialOK) {
  TempDir a, b;
  // A file named "x" in b blocks the folder "x", so only b's Put fails: the result is rooted at
  // ErrPartialOK with "writers: 1" and a still gets the file.
  testutil::WriteFile(b.Sub("x"), "a file where a folder should be");
  auto m = multiOver({a.path(), b.path()});
  io::StringReader src("content");
  Error err = m->Put(entry("x/y.txt"), src, "text/plain");
  ASSERT_TRUE(err);
  const auto* info = err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Err, ErrPartialOK);
  EXPECT_EQ(err.Text(), "partial ok");
  EXPECT_THAT(errors::Detail(err), ::testing::HasSubstr("writers: 1"));
  EXPECT_EQ(testutil::ReadFile(a.Sub("x/y.txt")), "content");
}

// A destination with scripted behaviour, recording what it was given.
class FakeDest final : public proto::Destination {
 public:
  // ReadAll reads to the end. The two StopEarly modes read one chunk of at most 4 bytes and
  // return, either claiming success or failing.
  enum class Mode { ReadAll, StopEarlyOK, StopEarlyFail };
  explicit FakeDest(Mode mode) : mode_(mode) {}
  Error Close() override { return {}; }
  Error Delete(std::string_view) override { return {}; }
  std::string DisplayBase() override { return ""; }
  std::string Eigen() override { return "fake"; }
  Error Move(std::string_view, std::string_view) override { return {}; }
  // A stopping fake leaves most of the stream unread, which is what the fan-out must cope with
  // while it keeps writing.
  Error Put(const proto::EntryRef&, io::Reader& f, std::string_view) override {
    char buf[4];
    if (mode_ != Mode::ReadAll) {
      io::ReadResult r = f.Read(buf, sizeof buf);
      got.append(buf, r.n);
      return mode_ == Mode::StopEarlyOK ? Error() : Error::New("quota exceeded");
    }
    // readErr keeps the error that ended the read, so a test can see whether a shortened stream
    // ended with an error or looked complete.
    Error err = io::ReadAll(f, &got);
    readErr = err;
    return err;
  }
  std::string got;
  Error readErr;

 private:
  const Mode mode_;
};

// Yields `data`, then fails.
class BrokenSource final : public io::Reader {
 public:
  explicit BrokenSource(std::string data) : data_(std::move(data)) {}
  // The first call returns up to `len` bytes of the data; any bytes beyond `len` are dropped, and
  // every later call returns 0 bytes with `err`.
  io::ReadResult Read(char* buf, size_t len) override {
    if (done_) return {0, err};
    done_ = true;
    const size_t n = std::min(len, data_.size());
    std::copy_n(data_.data(), n, buf);
    return {n, {}};
  }
  const Error err = Error::New("read broke");

 private:
  std::string data_;
  bool done_ = false;
};

struct Fakes {
  std::unique_ptr<Multi> m;
  std::vector<FakeDest*> d;
};

// The raw pointers in `d` let the test inspect each fake after the Multi takes ownership; they
// stay valid only while `m` lives.
Fakes fakes(const std::vector<FakeDest::Mode>& modes) {
  Fakes f;
  std::vector<std::unique_ptr<proto::Destination>> dests;
  for (FakeDest::Mode mode : modes) {
    auto d = std::make_unique<FakeDest>(mode);
    f.d.push_back(d.get());
    dests.push_back(std::move(d));
  }
  f.m = std::make_unique<Multi>(std::move(dests));
  return f;
}

TEST(Multi, DestinationsThatStopReading) {
  using M = FakeDest::Mode;
  struct Case {
    const char* name;
    std::vector<M> modes;
    int wantFailed;
  };
  // "stops early but says ok" expects one failure even though the fake returns success: the test
  // counts a destination that stopped reading as failed. "all fail" counts both.
  const Case cases[] = {
      {"all read", {M::ReadAll, M::ReadAll}, 0},
      {"stops early but says ok", {M::ReadAll, M::StopEarlyOK}, 1},
      {"stops early with an error", {M::StopEarlyFail, M::ReadAll}, 1},
      {"all fail", {M::StopEarlyFail, M::StopEarlyOK}, 2},
  };
  // 100000 bytes is far more than a fake's 4-byte read, so the copy still has data to send after a
  // fake stops reading.
  const std::string data(100000, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f = fakes(c.modes);
    io::StringReader src(data);
    Error err = f.m->Put(entry("k"), src, "");
    for (size_t i = 0; i < c.modes.size(); ++i) {
      // Only destinations that read everything are checked for full content; the stopping ones
      // received just their first chunk.
      if (c.modes[i] == M::ReadAll) {
        EXPECT_EQ(f.d[i]->got, data);
      }
    }
    if (c.wantFailed == 0) {
      EXPECT_FALSE(err) << errors::Detail(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, ErrPartialOK);
    EXPECT_THAT(errors::Detail(err),
                ::testing::HasSubstr("writers: " + std::to_string(c.wantFailed)));
  }
}

TEST(Multi, SourceReadErrorReachesEveryDestinationAndTheCaller) {
  Fakes f = fakes({FakeDest::Mode::ReadAll, FakeDest::Mode::ReadAll});
  BrokenSource src("partial");
  Error err = f.m->Put(entry("k"), src, "");
  // A source read error comes back unchanged, not wrapped in ErrPartialOK.
  EXPECT_EQ(err, src.err);
  for (FakeDest* d : f.d) {
    // Each destination gets "partial" and then the source's own error through its pipe, not a
    // clean end of data.
    EXPECT_EQ(d->got, "partial");
    // The shortened content must not look like a whole file.
    EXPECT_EQ(d->readErr, src.err);
  }
}

TEST_F(StgTest, DeleteAndMoveFoldResults) {
  TempDir a, b;
  auto m = multiOver({a.path(), b.path()});
  testutil::WriteFile(a.Sub("only-a.txt"), "1");
  testutil::WriteFile(a.Sub("both.txt"), "2");
  testutil::WriteFile(b.Sub("both.txt"), "2");

  // "Not found" from one destination, success from the other: the bare
  // ErrNoSuchEntry, as from one destination (the file is gone from both).
  EXPECT_EQ(m->Delete("only-a.txt"), proto::ErrNoSuchEntry);
  // The delete in a still happened even though the folded result is ErrNoSuchEntry because of b.
  EXPECT_FALSE(testutil::Exists(a.Sub("only-a.txt")));
  EXPECT_EQ(m->Delete("nowhere.txt"), proto::ErrNoSuchEntry);

  // All succeeded.
  EXPECT_FALSE(m->Move("both.txt", "sub/moved.txt"));
  EXPECT_EQ(testutil::ReadFile(a.Sub("sub/moved.txt")), "2");
  EXPECT_EQ(testutil::ReadFile(b.Sub("sub/moved.txt")), "2");

  // One destination has the new name taken: "exists" wins, so the run
  // uploads over it; the other destination's rename is done.
  testutil::WriteFile(a.Sub("taken.txt"), "t");
  // a already has taken.txt, so its rename fails with "exists" while b's rename goes through.
  // Every failure is "exists", so the bare ErrEntryExists comes back.
  EXPECT_EQ(m->Move("sub/moved.txt", "taken.txt"), proto::ErrEntryExists);
  EXPECT_EQ(testutil::ReadFile(a.Sub("taken.txt")), "t");
  EXPECT_EQ(testutil::ReadFile(b.Sub("taken.txt")), "2");

  // Any other failure is a failure: partial ok when some succeeded.
  testutil::WriteFile(a.Sub("x.txt"), "x");
  testutil::WriteFile(b.Sub("x.txt"), "x");
  testutil::WriteFile(a.Sub("file"), "f");  // a file where a folder is needed
  // Only a fails, because its "file" is not a folder, and b succeeds. That failure is neither "not
  // found" nor "exists", so the result is ErrPartialOK with "errors: 1".
  Error err = m->Move("x.txt", "file/x.txt");
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<errors::ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, ErrPartialOK);
  EXPECT_THAT(errors::Detail(err), ::testing::HasSubstr("errors: 1"));

  // All failed with other errors: the first destination's error, wrapped.
  for (const TempDir* d : {&a, &b}) {
    testutil::WriteFile(d->Sub("blk"), "f");
    testutil::WriteFile(d->Sub("y.txt"), "y");
  }
  // Both destinations fail the same way, so the root is the first destination's error, wrapped
  // with the list, not ErrPartialOK.
  err = m->Move("y.txt", "blk/y.txt");
  ASSERT_NE(err.As<errors::ErrorInfo>(), nullptr);
  EXPECT_NE(err.As<errors::ErrorInfo>()->Err, ErrPartialOK);
  EXPECT_THAT(errors::Detail(err), ::testing::HasSubstr("errors:"));
}

}  // namespace
}  // namespace zendry::stg
