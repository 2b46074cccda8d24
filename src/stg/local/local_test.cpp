/*
 * Tests of the local folder storage that hold on any platform: how a folder tree is listed (order,
 * sizes, edit times, identities, a filter, ignore files, and read faults), how Put, Delete, Move
 * and Open act on keys, which keys are refused, and how addresses and paths are parsed and
 * cleaned. The helpers open a storage through New with a chosen symlink mode, turn a listing into
 * a key-to-entry map while checking that no key comes twice, and Put a string under a key. Tests
 * build their trees in a TempDir, and most open a fresh storage for each case, so no state passes
 * between cases.
 */
#include "stg/local/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/all/all.h"
#include "stg/local/tempfile.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using testutil::TempDir;
using testutil::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only SymlinkMode is set in the Config. A failing New is recorded as a non-fatal expectation, and
// the test then goes on with whatever storage New returned.
std::unique_ptr<Storage> open(const std::string& root, int mode = SymlinkKeep) {
  Config c;
  c.SymlinkMode = mode;
  NewResult r = New(root, &c);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.storage);
}

// Key -> entry of a successful listing; the keys in walk order in *order.
std::map<std::string, proto::Entry> list(Storage& s, std::vector<std::string>* order = nullptr) {
  proto::ListResult r = s.ListAll();
  EXPECT_FALSE(r.err) << r.err.Text();
  std::map<std::string, proto::Entry> out;
  for (const proto::EntryRef& e : r.entries) {
    // The key goes into *order before the map check, so a duplicate still shows in the walk order.
    if (order) order->push_back(e->Key);
    // emplace returns false for a key that is already present and keeps the first entry, so a key
    // listed twice fails here and is not silently replaced.
    EXPECT_TRUE(out.emplace(e->Key, *e).second) << "listed twice: " << e->Key;
  }
  return out;
}

// A std::map iterates in key byte order, so these keys come out sorted without a std::sort.
std::vector<std::string> keys(const std::map<std::string, proto::Entry>& m) {
  std::vector<std::string> out;
  for (const auto& [k, e] : m) out.push_back(k);
  return out;
}

// The keys of a listing, sorted.
std::vector<std::string> keys(const proto::EntryList& entries) {
  std::vector<std::string> out;
  for (const proto::EntryRef& e : entries) out.push_back(e->Key);
  // Sorting lets tests compare key sets without depending on the walk order.
  std::sort(out.begin(), out.end());
  return out;
}

// Only Key is set; every other field of the entry keeps its default.
proto::EntryRef entry(const std::string& key) {
  auto e = std::make_shared<proto::Entry>();
  e->Key = key;
  return e;
}

Error put(Storage& s, const std::string& key, const std::string& data) {
  io::StringReader r(data);
  return s.Put(entry(key), r, "");
}

TEST(LocalList, FilesSizesTimesAndOrder) {
  TempDir d;
  WriteFile(d.Sub("b.txt"), "12345");
  WriteFile(d.Sub("a/z.txt"), "");
  WriteFile(d.Sub("a/b/c.txt"), "x");
  WriteFile(d.Sub("a.txt"), "1");
  ASSERT_TRUE(std::filesystem::create_directory(d.Sub("empty")));
  // With 123456789 ns, the expected EditTime is 1700000000 * 10^7 + 123456789 / 100 =
  // 17000000001234567. The last two digits of the nanoseconds are dropped by integer division.
  testutil::SetModTime(d.Sub("b.txt"), 1700000000, 123456789);
  auto s = open(d.path());
  std::vector<std::string> order;
  auto m = list(*s, &order);
  // Each folder before its contents, names in byte order; folders give no entry.
  EXPECT_THAT(order, ElementsAre("a/b/c.txt", "a/z.txt", "a.txt", "b.txt"));
  EXPECT_EQ(m["b.txt"].Fsize, 5);
  EXPECT_EQ(m["b.txt"].EditTime, 1700000000LL * 10000000 + 1234567);
  EXPECT_EQ(m["a/z.txt"].Fsize, 0);
  // Every listed entry carries a 16-byte identity.
  for (const auto& [k, e] : m) EXPECT_EQ(e.Ino.size(), 16u) << k;
}

TEST(LocalList, ListAllExceptLeavesOutWhatTheFilterKnows) {
  TempDir d;
  for (const char* k : {"a.txt", "b/c.txt", "b/d.txt", "e.txt"}) WriteFile(d.Sub(k), k);
  auto s = open(d.path());
  const auto all = list(*s);
  std::map<std::string, proto::Entry> seen;
  // The filter returns true for keys to leave out, here everything under "b/". It must see each
  // entry exactly once.
  proto::ListResult r = s->ListAllExcept([&](const proto::Entry& e) {
    EXPECT_TRUE(seen.emplace(e.Key, e).second) << "seen twice: " << e.Key;
    return e.Key.starts_with("b/");
  });
  ASSERT_FALSE(r.err) << r.err.Text();
  // The filter saw every entry as ListAll gives it; the listing keeps the rest.
  ASSERT_EQ(keys(seen), keys(all));
  for (const auto& [k, e] : all) {
    EXPECT_EQ(seen[k].Fsize, e.Fsize) << k;
    EXPECT_EQ(seen[k].EditTime, e.EditTime) << k;
    EXPECT_EQ(seen[k].Ino, e.Ino) << k;
  }
  std::vector<std::string> kept;
  // Each kept key is paired with its identity, so the check below also proves the kept entries
  // match those of ListAll.
  for (const auto& e : r.entries) kept.push_back(e->Key + ":" + e->Ino.str());
  EXPECT_THAT(kept, ElementsAre("a.txt:" + all.at("a.txt").Ino.str(),
                                "e.txt:" + all.at("e.txt").Ino.str()));
}

TEST(LocalList, TimesBefore1970AndAfter2262) {
  struct Case {
    const char* name;
    int64_t sec;
    long nsec;
  };
  // The second case is the lowest 32-bit signed second. The others lie outside what a nanosecond
  // int64 or a Windows file time holds, so the storage must clamp or convert rather than overflow.
  const Case cases[] = {
      {"before 1970", -1, 500000000},
      {"1901", -2147483648LL, 0},
      {"after 2262", 10413792000LL, 999999999},
      {"year 2446", 15032385535LL, 0},
  };
  TempDir d;
  for (const Case& c : cases) WriteFile(d.Sub(c.name), "x");
  for (const Case& c : cases) testutil::SetModTime(d.Sub(c.name), c.sec, c.nsec);
  auto s = open(d.path());
  auto m = list(*s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::FileInfo st;
    ASSERT_FALSE(env::Env::Default()->Stat(d.Sub(c.name), &st));
    // The expectation is built from what Stat reads back, because the file system may have stored
    // a different time than was asked.
    EXPECT_EQ(m[c.name].EditTime, proto::EditTimeOf(st.mtimeSec, st.mtimeNsec));
    // Where the file system kept the time, it is read back exactly (to the
    // 100 ns of an edit time), before 1970 too.
    if (st.mtimeSec == c.sec) {
      // Worked case "before 1970": -1 * 10^7 + 500000000 / 100 = -10000000 + 5000000 = -5000000.
      EXPECT_EQ(m[c.name].EditTime, c.sec * 10000000 + c.nsec / 100);
    }
  }
}

TEST(LocalList, EmptyMissingAndNotAFolder) {
  TempDir d;
  auto s = open(d.path());
  proto::ListResult r = s->ListAll();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.entries.empty());

  // A missing root and a root that is a file both fail ListAll in every mode, with no entries at
  // all.
  for (const std::string& root : {d.Sub("missing"), d.Sub("file")}) {
    SCOPED_TRACE(root);
    // Written before either root is opened; "missing" is never created, so only the second root is
    // a file.
    WriteFile(d.Sub("file"), "x");
    for (int mode : {SymlinkKeep, SymlinkSkip, SymlinkFollow}) {
      auto bad = open(root, mode);
      proto::ListResult res = bad->ListAll();
      EXPECT_TRUE(res.err) << "mode " << mode;
      EXPECT_TRUE(res.entries.empty());
    }
  }
}

// The listing reads every folder through the storage's Env, so the file
// layer's faults reach it: a folder whose reading fails midway is left out
// whole and named (none of its files listed, which a run would take for all
// of them), the root's failure fails the listing; the next listing reads
// the folder whole.
TEST(LocalList, AFolderWhoseReadingFailsMidwayIsLeftOutWhole) {
  TempDir d;
  for (const char* name : {"a.txt", "sub/1.txt", "sub/2.txt", "sub/3.txt", "z.txt"}) {
    WriteFile(d.Sub(name), "x");
  }
  struct Case {
    const char* folder;  // relative to the root
    int n;               // the Next that fails
  };
  // The cases fail the first, second and third Next of "sub" (one for each file position), and the
  // second Next of the root itself.
  const Case cases[] = {{"sub", 1}, {"sub", 2}, {"sub", 3}, {"", 2}};
  for (const Case& c : cases) {
    for (int mode : {SymlinkKeep, SymlinkSkip, SymlinkFollow}) {
      SCOPED_TRACE(std::string(c.folder) + " at " + std::to_string(c.n) + ", mode " +
                   std::to_string(mode));
      const std::string folder = *c.folder ? d.Sub(c.folder) : d.path();
      env::FaultEnv fault(env::Env::Default());
      // The n-th Next while reading this folder returns EIO. The final listing below shows the
      // fault hits one reading only.
      fault.FailDirRead(folder, c.n, Error::Sys(EIO));
      Config cfg;
      cfg.SymlinkMode = mode;
      // Passing the FaultEnv to New makes the listing read every folder through it.
      auto s = New(d.path(), &cfg, &fault).storage;
      proto::ListResult r = s->ListAll();
      if (*c.folder) {
        EXPECT_FALSE(r.err);
        // None of sub's files is listed, not even those read before the failure; only the folder's
        // key is named in unread.
        EXPECT_EQ(keys(r.entries), (std::vector<std::string>{"a.txt", "z.txt"}));
        EXPECT_EQ(r.unread, (std::vector<std::string>{c.folder}));
      } else {
        // A failure in the root fails the whole listing with the injected code, and the text names
        // the folder followed by ':'.
        EXPECT_EQ(r.err.Code(), EIO);
        EXPECT_THAT(r.err.Text(), HasSubstr(folder + ":"));
        EXPECT_TRUE(r.entries.empty()) << "no partial list";
      }
      // 5 is every file in the tree, so the fault left nothing behind in the storage.
      EXPECT_EQ(list(*s).size(), 5u) << "the next listing reads the folder whole";
    }
  }
}

TEST(LocalList, IgnoreRules) {
  struct Case {
    const char* name;
    const char* trvignore;      // nullptr: no such file
    const char* trvignoreTxt;   // nullptr: no such file
    std::vector<std::string> want;
  };
  // Every case lists this tree plus its own ignore files.
  const std::vector<std::string> files = {"a.tmp", "logs/keep.txt", "logs/other.txt",
                                          "secret/keep.txt", "secret/x.txt", "sub/b.tmp",
                                          "sub/c.txt"};
  // In the second case, "*.tmp" drops both .tmp files. "  logs/  " is trimmed and ignores the logs
  // folder, and "/secret" is anchored to the root. "!keep.txt" brings back keep.txt inside both
  // ignored folders, because those folders are still walked. The ignore file itself is listed
  // unless a pattern matches it, as ".trv*" does in the fourth case.
  const Case cases[] = {
      {"no ignore file", nullptr, nullptr,
       {"a.tmp", "logs/keep.txt", "logs/other.txt", "secret/keep.txt", "secret/x.txt",
        "sub/b.tmp", "sub/c.txt"}},
      {"patterns, negation wins, ignored folder still walked",
       "# comment\n*.tmp\n  logs/  \n/secret\n!keep.txt\n", nullptr,
       {".trvignore", "logs/keep.txt", "secret/keep.txt", "sub/c.txt"}},
      {"second name when the first is missing", nullptr, "sub/\n",
       {".trvignore.txt", "a.tmp", "logs/keep.txt", "logs/other.txt", "secret/keep.txt",
        "secret/x.txt"}},
      {"second name when the first is invalid", "[unclosed\n", "*.tmp\n.trv*\n",
       {"logs/keep.txt", "logs/other.txt", "secret/keep.txt", "secret/x.txt", "sub/c.txt"}},
      {"both invalid: nothing ignored", "[x\n", "(\n",
       {".trvignore", ".trvignore.txt", "a.tmp", "logs/keep.txt", "logs/other.txt",
        "secret/keep.txt", "secret/x.txt", "sub/b.tmp", "sub/c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const std::string& f : files) WriteFile(d.Sub(f), "x");
    if (c.trvignore) WriteFile(d.Sub(".trvignore"), c.trvignore);
    if (c.trvignoreTxt) WriteFile(d.Sub(".trvignore.txt"), c.trvignoreTxt);
    // Ignore rules give the same result in all three symlink modes.
    for (int mode : {SymlinkKeep, SymlinkSkip, SymlinkFollow}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(keys(list(*open(d.path(), mode))), c.want);
    }
  }
}

TEST(LocalList, IdentitySurvivesRenameAndDiffersBetweenFiles) {
  TempDir d;
  WriteFile(d.Sub("a.txt"), "a");
  WriteFile(d.Sub("b.txt"), "b");
  auto s = open(d.path());
  auto before = list(*s);
  EXPECT_NE(before["a.txt"].Ino, before["b.txt"].Ino);
  EXPECT_EQ(list(*s)["a.txt"].Ino, before["a.txt"].Ino) << "stable between listings";
  // The target folder "sub" does not exist yet, so Move must create it. The identity is expected
  // to follow the file through the rename.
  ASSERT_FALSE(s->Move("a.txt", "sub/renamed.txt"));
  auto after = list(*s);
  EXPECT_EQ(after["sub/renamed.txt"].Ino, before["a.txt"].Ino);
}

TEST(LocalStorage, PutCreatesParentsAndReplaces) {
  TempDir d;
  auto s = open(d.path());
  ASSERT_FALSE(put(*s, "a/b/c.txt", "first version, long"));
  EXPECT_EQ(testutil::ReadFile(d.Sub("a/b/c.txt")), "first version, long");
  // The shorter second version must replace the file whole, leaving no tail of the longer first
  // one.
  ASSERT_FALSE(put(*s, "a/b/c.txt", "short"));
  EXPECT_EQ(testutil::ReadFile(d.Sub("a/b/c.txt")), "short");
  // A file standing where a folder is needed fails the Put.
  WriteFile(d.Sub("f"), "x");
  // The Error converts to true on failure: a file "f" cannot serve as a folder.
  EXPECT_TRUE(put(*s, "f/g.txt", "y"));
}

TEST(LocalStorage, PutMakesAMissingRootForTopLevelKeys) {
  TempDir d;
  // Both "new" and "mirror" are missing; Put of a top-level key must create the whole root.
  auto s = open(d.Sub("new/mirror"));
  ASSERT_FALSE(put(*s, "top.txt", "x"));
  EXPECT_EQ(testutil::ReadFile(d.Sub("new/mirror/top.txt")), "x");
}

TEST(LocalStorage, HoldsNothingWhenMissingOrEmpty) {
  struct Case {
    const char* name;
    void (*make)(const TempDir& d);  // fills d's "root"
    bool want;
  };
  // Files named with kTempPrefix count as nothing, while an empty subfolder, or a file standing at
  // the root's path, counts as something.
  const Case cases[] = {
      {"missing", [](const TempDir&) {}, true},
      {"empty", [](const TempDir& d) { ASSERT_TRUE(std::filesystem::create_directory(d.Sub("root"))); }, true},
      {"temporary files only",
       [](const TempDir& d) { WriteFile(d.Sub("root/" + std::string(kTempPrefix) + "job"), ""); },
       true},
      {"a file", [](const TempDir& d) { WriteFile(d.Sub("root/a"), "x"); }, false},
      {"an empty folder",
       [](const TempDir& d) { ASSERT_TRUE(std::filesystem::create_directory(d.Sub("root")));
                              ASSERT_TRUE(std::filesystem::create_directory(d.Sub("root/sub"))); },
       false},
      {"a file in its place", [](const TempDir& d) { WriteFile(d.Sub("root"), "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.make(d);
    EXPECT_EQ(open(d.Sub("root"))->HoldsNothing(), c.want);
  }
}

TEST(LocalStorage, DeleteRemovesEmptiedFolders) {
  TempDir d;
  WriteFile(d.Sub("a/b/last.txt"), "1");
  WriteFile(d.Sub("a/sibling.txt"), "2");
  WriteFile(d.Sub("x/y/only.txt"), "3");
  auto s = open(d.path());
  // Emptied folders are removed upward: "a/b" goes, but "a" stays because it still holds
  // sibling.txt.
  ASSERT_FALSE(s->Delete("a/b/last.txt"));
  EXPECT_FALSE(testutil::Exists(d.Sub("a/b")));
  EXPECT_TRUE(testutil::Exists(d.Sub("a/sibling.txt")));
  ASSERT_FALSE(s->Delete("x/y/only.txt"));
  EXPECT_FALSE(testutil::Exists(d.Sub("x")));
  EXPECT_TRUE(testutil::Exists(d.path())) << "the root is never removed";

  // A missing file and a missing parent folder both give ErrNoSuchEntry, not a system error.
  EXPECT_EQ(s->Delete("gone.txt"), proto::ErrNoSuchEntry);
  EXPECT_EQ(s->Delete("no/such/dir.txt"), proto::ErrNoSuchEntry);
  // No file of these keys: a folder stands at the key, or a file above it.
  EXPECT_EQ(s->Delete("a"), proto::ErrNoSuchEntry) << "a folder is never deleted";
  EXPECT_EQ(s->Delete("a/sibling.txt/under"), proto::ErrNoSuchEntry);
  EXPECT_TRUE(testutil::Exists(d.Sub("a/sibling.txt")));
}

TEST(LocalStorage, MoveNeverReplaces) {
  TempDir d;
  WriteFile(d.Sub("old/a.txt"), "A");
  WriteFile(d.Sub("b.txt"), "B");
  auto s = open(d.path());
  // An existing target is refused with the plain system EEXIST, distinct from ErrEntryExists, and
  // both files are left as they were.
  Error err = s->Move("old/a.txt", "b.txt");
  EXPECT_EQ(err, Error::Sys(EEXIST));
  EXPECT_NE(err, proto::ErrEntryExists);
  EXPECT_EQ(testutil::ReadFile(d.Sub("old/a.txt")), "A");
  EXPECT_EQ(testutil::ReadFile(d.Sub("b.txt")), "B");

  EXPECT_EQ(s->Move("missing.txt", "c.txt"), proto::ErrNoSuchEntry);

  // Move creates the missing folders of the new key and removes "old", which is left empty.
  ASSERT_FALSE(s->Move("old/a.txt", "new/dir/a.txt"));
  EXPECT_EQ(testutil::ReadFile(d.Sub("new/dir/a.txt")), "A");
  EXPECT_FALSE(testutil::Exists(d.Sub("old"))) << "emptied folder of the old key removed";
}

TEST(LocalStorage, KeysLeavingTheRootAreRefused) {
  TempDir d;
  WriteFile(d.Sub("in/victim.txt"), "keep me");
  WriteFile(d.Sub("outside.txt"), "keep me too");
  auto s = open(d.Sub("in"));
  // Refused keys: empty, absolute, with ".." or "." segments, with an empty segment, with a
  // trailing slash, and one with an embedded NUL. The NUL is kept by building that string with an
  // explicit length of 3.
  const std::string bad[] = {"",   "/etc/passwd", "../outside.txt", "a/../../outside.txt",
                             "a//b", "a/",        ".",              "./victim.txt",
                             std::string("a\0b", 3)};
  // Every operation refuses each bad key with EINVAL, and the checks after the loop show that no
  // file inside or outside the root changed.
  for (const std::string& key : bad) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CheckKey(key).Code(), EINVAL);
    EXPECT_THAT(CheckKey(key).Text(), HasSubstr("invalid key"));
    EXPECT_EQ(put(*s, key, "x").Code(), EINVAL);
    EXPECT_EQ(s->Delete(key).Code(), EINVAL);
    EXPECT_EQ(s->Move("victim.txt", key).Code(), EINVAL);
    EXPECT_EQ(s->Move(key, "x.txt").Code(), EINVAL);
    EXPECT_EQ(s->Open(key).err.Code(), EINVAL);
  }
  EXPECT_EQ(testutil::ReadFile(d.Sub("outside.txt")), "keep me too");
  EXPECT_EQ(testutil::ReadFile(d.Sub("in/victim.txt")), "keep me");
  // Dots inside a segment name and spaces are valid; only whole "." or ".." segments are refused.
  for (const char* key : {"..hidden", "a b/c.txt", "x...y/z"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(CheckKey(key));
    EXPECT_FALSE(put(*s, key, "ok"));
  }
}

TEST(LocalStorage, OpenReadsWithTheExtensionType) {
  TempDir d;
  struct Case {
    const char* key;
    const char* mime;
  };
  // The type follows the file extension regardless of letter case (JPG, HTML). No extension, or a
  // dot only in a folder name, gives an empty type.
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"README", ""},
      {"music/song.ogg", "application/ogg"},
      {"dir.v2/noext", ""},
      {"page.HTML", "text/html"},
  };
  auto s = open(d.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each file holds its own key, so the read-back proves the right file was opened.
    WriteFile(d.Sub(c.key), c.key);
    proto::OpenResult r = s->Open(c.key);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.mime, c.mime);
    std::string got;
    EXPECT_FALSE(io::ReadAll(*r.stream, &got));
    EXPECT_EQ(got, c.key);
    EXPECT_FALSE(r.stream->Close());
  }
  EXPECT_EQ(s->Open("missing.txt").err, proto::ErrNoSuchEntry);
  ASSERT_TRUE(std::filesystem::create_directory(d.Sub("folder")));
  // A folder at the key gives EISDIR rather than ErrNoSuchEntry.
  EXPECT_EQ(s->Open("folder").err, Error::Sys(EISDIR));
}

TEST(LocalAddress, Parse) {
  // The base value is percent-decoded and '+' becomes a space. An unknown parameter is ignored,
  // and symlink is kept as text to be checked later.
  ParseResult p = Parse("local:base=%2Fsrv%2Fphotos+1&symlink=skip&other=x");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.cfg.Root, "/srv/photos 1");
  EXPECT_EQ(p.cfg.SymlinkMode, "skip");
  p = Parse("local:symlink=follow");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.cfg.Root, "");

  // The scheme is case-sensitive, and Parse refuses a bare path.
  EXPECT_EQ(Parse("Local:base=x").err, Error::Sys(EINVAL));
  EXPECT_EQ(Parse("/srv/photos").err, Error::Sys(EINVAL));
  p = Parse("local:base=%zz");
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.Code(), EINVAL);
  // An invalid percent escape fails with EINVAL, and its detail names the failing query parse.
  EXPECT_THAT(errors::Detail(p.err), HasSubstr("url.ParseQuery failed"));
}

TEST(LocalAddress, Modes) {
  struct Case {
    const char* name;
    int mode;
    bool ok;
  };
  // An empty name means keep, like "keep" itself (0); "skip" is 1 and "follow" is 2. The names are
  // case-sensitive, so "Skip" is refused.
  const Case cases[] = {{"", 0, true},    {"keep", 0, true},  {"skip", 1, true},
                        {"follow", 2, true}, {"Skip", 0, false}, {"links", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeResult m = SymlinkModeOf(c.name);
    EXPECT_EQ(!m.err, c.ok);
    if (c.ok) { EXPECT_EQ(m.mode, c.mode); }
    if (!c.ok) {
      EXPECT_EQ(m.err.Code(), EINVAL);
      EXPECT_THAT(errors::Detail(m.err), HasSubstr(std::string("invalid symlink ") + c.name));
    }
  }
}

TEST(LocalAddress, CleanPathAndNew) {
  // generic_string uses '/' separators, matching the form CleanPath returns.
  const std::string wd = std::filesystem::current_path().generic_string();
  // The root a path starting with "/" is on: "/" on POSIX, the current
  // drive ("C:/") on Windows.
  const std::string top = std::filesystem::absolute("/").generic_string();
  struct Case {
    std::string in, want;
  };
  // Cleaning drops "." segments, doubled and trailing slashes, and applies "..". A ".." at the top
  // stays at the top, and a relative path is joined to the working folder.
  const Case cases[] = {
      {"/a/b/../c/./d//", top + "a/c/d"},
      {"/", top},
      {"/..", top},
      {"rel/x", wd + "/rel/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CleanResult r = CleanPath(c.in);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.path, c.want);
  }
  // An empty path names no folder (it would be the working folder).
  NewResult n = New("");
  ASSERT_TRUE(n.err);
  EXPECT_THAT(errors::Detail(n.err), HasSubstr("CleanPath failed:"));

  // Root and DisplayBase keep the trailing slash as given, while Eigen drops it. FeatureIno is the
  // only feature reported.
  n = New("/srv/data/");
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.storage->Root, top + "srv/data/");
  EXPECT_EQ(n.storage->DisplayBase(), top + "srv/data/");
  EXPECT_EQ(n.storage->Eigen(), top + "srv/data");
  EXPECT_EQ(n.storage->Features(), proto::FeatureIno);
  // A root keeps its slash ("C:" alone would be the working folder).
  n = New("/");
  EXPECT_EQ(n.storage->Root, top);
  EXPECT_EQ(n.storage->Eigen(), top);
}

}  // namespace
}  // namespace zendry::local
