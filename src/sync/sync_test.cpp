#include "sync/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace zendry::sync {
namespace {

using proto::Entry;
using proto::EntryList;
using proto::EntryRef;
using ::testing::HasSubstr;

EntryRef E(std::string key, int64_t size, int64_t time, std::string ino) {
  return std::make_shared<const Entry>(Entry{std::move(key), size, time, std::move(ino)});
}

// An in-memory source: a listing and file contents.
class MemSource : public proto::Source {
 public:
  EntryList files;
  std::map<std::string, std::string> content;
  int features = proto::FeatureIno;
  Error listErr;
  int parallel = 64;  // Open is read-only here
  int MaxParallel() const override { return parallel; }

  Error Close() override { return {}; }
  std::string DisplayBase() override { return "src/"; }
  std::string Eigen() override { return "src"; }
  int Features() override { return features; }
  proto::ListResult ListAll() override {
    if (listErr) return {{}, listErr};
    return {files, {}};
  }
  proto::OpenResult Open(std::string_view key) override {
    auto it = content.find(std::string(key));
    if (it == content.end()) return {nullptr, "", Error::Sys(ENOENT)};
    return {std::make_unique<io::StringReader>(it->second), "text/plain", {}};
  }
};

// An in-memory destination that logs its calls and can be told to fail
// chosen operations.
class MemDest : public proto::Destination {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> calls;
  std::map<std::string, Error> failOn;  // "put k" / "move a b" / "delete k" -> error
  int flushes = 0;
  Error flushErr;
  std::function<void()> onPut;
  bool holdsNothing = false;

  bool HoldsNothing() override { return holdsNothing; }

  Error Flush() override {
    ++flushes;
    return flushErr;
  }

  Error Close() override { return {}; }
  std::string DisplayBase() override { return "dst/"; }
  std::string Eigen() override { return "dst"; }
  Error Delete(std::string_view key) override {
    const std::string call = "delete " + std::string(key);
    calls.push_back(call);
    if (auto f = failOn.find(call); f != failOn.end()) return f->second;
    if (files.erase(std::string(key)) == 0) return proto::ErrNoSuchEntry;
    return {};
  }
  Error Move(std::string_view o, std::string_view n) override {
    const std::string call = "move " + std::string(o) + " " + std::string(n);
    calls.push_back(call);
    if (auto f = failOn.find(call); f != failOn.end()) return f->second;
    auto it = files.find(std::string(o));
    if (it == files.end()) return proto::ErrNoSuchEntry;
    if (files.count(std::string(n))) return proto::ErrEntryExists;
    files[std::string(n)] = it->second;
    files.erase(it);
    return {};
  }
  Error Put(const EntryRef& e, io::Reader& f, std::string_view) override {
    const std::string call = "put " + e->Key;
    calls.push_back(call);
    if (onPut) onPut();
    if (auto fo = failOn.find(call); fo != failOn.end()) return fo->second;
    std::string data;
    if (Error err = io::ReadAll(f, &data)) return err;
    files[e->Key] = data;
    return {};
  }
};

class RecLog : public proto::ChangeLog {
 public:
  std::vector<std::string> recs;
  std::vector<std::pair<std::string, EntryRef>> log;  // (removed key, "") or ("", put entry)
  const int* flushes = nullptr;  // the destination's flush count, seen at each record
  std::vector<int> flushesAtRecord;  // of the records other than "unsettle"
  int syncs = 0;
  Error putErr, syncErr;  // injected failures
  Error Put(const EntryRef& e) override {
    if (putErr) return putErr;
    note((IsUnsettled(*e) ? "unsettle " : "put ") + e->Key);
    log.push_back({"", e});
    return {};
  }
  Error Delete(std::string_view k) override {
    note("rm " + std::string(k));
    log.push_back({std::string(k), nullptr});
    return {};
  }
  Error Move(std::string_view o, const EntryRef& ne) override {
    note("mv " + std::string(o) + " " + ne->Key);
    log.push_back({std::string(o), nullptr});
    log.push_back({"", ne});
    return {};
  }
  std::vector<int> flushesAtSync;
  Error Sync() override {
    ++syncs;
    flushesAtSync.push_back(flushes ? *flushes : -1);
    return syncErr;
  }

 private:
  void note(std::string r) {
    if (r.rfind("unsettle ", 0) != 0) flushesAtRecord.push_back(flushes ? *flushes : -1);
    recs.push_back(std::move(r));
  }
};

class RecReporter : public proto::Reporter {
 public:
  int starts = 0, ends = 0, endFails = -1;
  Error endErr;
  std::vector<proto::ItemRef> items;
  void StartReport() override { ++starts; }
  void Report(proto::ItemRef item) override { items.push_back(std::move(item)); }
  void EndReport(int n, Error err) override {
    ++ends;
    endFails = n;
    endErr = err;
  }
};

class SyncRun : public ::testing::Test {
 protected:
  void SetUp() override {
    logOut = std::make_shared<io::StringWriter>();
    log::SetOutput(logOut);
    log::SetOutputLevel(log::LevelDebug);
  }
  void TearDown() override {
    log::SetOutput(std::make_shared<io::FdWriter>(2));
    log::SetOutputLevel(log::LevelInfo);
  }
  // Adds a source file and returns its entry.
  EntryRef AddSrc(const std::string& key, const std::string& data, int64_t time,
                  const std::string& ino) {
    auto e = E(key, static_cast<int64_t>(data.size()), time, ino);
    src.files.push_back(e);
    src.content[key] = data;
    return e;
  }
  Error RunPass(bool deletable, bool withReporter = true) { return RunInto(dest, deletable, withReporter); }
  Error RunInto(proto::Destination& into, bool deletable, bool withReporter = true) {
    Config cfg;
    cfg.Src = &src;
    cfg.Dest = &into;
    cfg.Transfers = transfers;
    cfg.Base = base;
    cfg.Reporter = withReporter ? &rep : nullptr;
    cfg.ChangeLog = &cl;
    cfg.Deletable = deletable;
    cfg.MaxDelete = maxDelete;
    cfg.FlushEvery = flushEvery;
    cfg.Clock = [this] { return fakeNow; };
    return sync::Run(cfg);
  }
  // The base as the change log now holds it.
  void BaseFromLog() {
    std::map<std::string, EntryRef> t;
    for (const auto& e : base) t[e->Key] = e;
    for (const auto& r : cl.log) {
      if (r.second) {
        t[r.second->Key] = r.second;
      } else {
        t.erase(r.first);
      }
    }
    base.clear();
    for (auto& [k, e] : t) base.push_back(e);
    cl = RecLog{};
  }

  std::optional<int64_t> maxDelete;
  int flushEvery = 256;
  int transfers = 1;
  std::chrono::steady_clock::time_point fakeNow;

  std::shared_ptr<io::StringWriter> logOut;
  MemSource src;
  MemDest dest;
  RecLog cl;
  RecReporter rep;
  EntryList base;
};

TEST_F(SyncRun, NothingToDo) {
  for (bool onlyGone : {false, true}) {
    SCOPED_TRACE(onlyGone ? "only gone files, not deletable" : "base equals listing");
    src.files.clear();
    base.clear();
    logOut->clear();
    auto e = AddSrc("a", "x", 1, "i1");
    base = {E("a", 1, 1, "i1")};
    if (onlyGone) base.push_back(E("gone", 1, 1, "i2"));
    EXPECT_FALSE(RunPass(false));
    EXPECT_THAT(logOut->str(), HasSubstr("[INFO][sync] sync.cpp"));
    EXPECT_THAT(logOut->str(), HasSubstr("Sync: all things updated!"));
    EXPECT_EQ(rep.starts, 0);
    EXPECT_EQ(rep.ends, 0);
    EXPECT_TRUE(dest.calls.empty());
  }
}

TEST_F(SyncRun, FirstPassUploadsInListingOrder) {
  AddSrc("z", "zz", 3, "1");
  AddSrc("a/b", "b", 1, "2");
  AddSrc("m", "", 2, "3");
  EXPECT_FALSE(RunPass(true));
  EXPECT_EQ(dest.calls, (std::vector<std::string>{"put z", "put a/b", "put m"}));
  // Each upload's key is recorded unsettled before it starts.
  EXPECT_EQ(cl.recs, (std::vector<std::string>{"unsettle z", "put z", "unsettle a/b", "put a/b",
                                               "unsettle m", "put m"}));
  EXPECT_EQ(dest.files["z"], "zz");
  ASSERT_EQ(rep.items.size(), 3u);
  EXPECT_EQ(rep.items[0]->SyncMsg, "Put src/z => dst/z");
  EXPECT_EQ(rep.items[0]->Fsize, 2);
  EXPECT_EQ(rep.items[0]->FsizeOld, 0);
  EXPECT_EQ(rep.starts, 1);
  EXPECT_EQ(rep.endFails, 0);
  EXPECT_FALSE(rep.endErr);
  EXPECT_THAT(logOut->str(), HasSubstr("Starting to put src/z => dst/z"));
  EXPECT_THAT(logOut->str(), HasSubstr("Sync done!"));
}

TEST_F(SyncRun, OperationsInOrderWithItemFields) {
  // Base: old (renamed), edit (changed), gone (deleted).
  base = {E("old", 4, 10, "r"), E("edit", 1, 10, "e"), E("gone", 9, 10, "g")};
  dest.files = {{"old", "mmmm"}, {"edit", "1"}, {"gone", "ggggggggg"}};
  AddSrc("new", "mmmm", 10, "r");
  AddSrc("edit", "22", 11, "e");
  AddSrc("fresh", "f", 12, "f");
  EXPECT_FALSE(RunPass(true));
  EXPECT_EQ(dest.calls,
            (std::vector<std::string>{"move old new", "put fresh", "put edit", "delete gone"}));
  EXPECT_EQ(cl.recs, (std::vector<std::string>{"mv old new", "unsettle fresh", "put fresh",
                                               "unsettle edit", "put edit", "rm gone"}));
  struct Want {
    const char* msg;
    const char* key;
    int64_t fsize, fsizeOld;
  };
  const Want want[] = {{"Move dst/old => dst/new", "new", 4, 4},
                       {"Put src/fresh => dst/fresh", "fresh", 1, 0},
                       {"Put src/edit => dst/edit", "edit", 2, 1},
                       {"Delete dst/gone", "gone", 0, 9}};
  ASSERT_EQ(rep.items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].msg);
    EXPECT_EQ(rep.items[i]->SyncMsg, want[i].msg);
    EXPECT_EQ(rep.items[i]->Key, want[i].key);
    EXPECT_EQ(rep.items[i]->Fsize, want[i].fsize);
    EXPECT_EQ(rep.items[i]->FsizeOld, want[i].fsizeOld);
    EXPECT_FALSE(rep.items[i]->Err);
  }
  EXPECT_EQ(dest.files, (std::map<std::string, std::string>{
                            {"new", "mmmm"}, {"edit", "22"}, {"fresh", "f"}}));
}

TEST_F(SyncRun, RenameWithoutIdentityIsPutAndDelete) {
  src.features = 0;
  base = {E("old", 1, 10, "r")};
  dest.files = {{"old", "x"}};
  AddSrc("new", "x", 10, "r");
  EXPECT_FALSE(RunPass(true));
  EXPECT_EQ(dest.calls, (std::vector<std::string>{"put new", "delete old"}));
  EXPECT_EQ(cl.recs, (std::vector<std::string>{"unsettle new", "put new", "rm old"}));
}

TEST_F(SyncRun, NotDeletableKeepsGoneButStillMoves) {
  base = {E("old", 1, 10, "r"), E("gone", 1, 10, "g")};
  dest.files = {{"old", "x"}, {"gone", "y"}};
  AddSrc("new", "x", 10, "r");
  EXPECT_FALSE(RunPass(false));
  EXPECT_EQ(dest.calls, (std::vector<std::string>{"move old new"}));
  EXPECT_EQ(dest.files.count("gone"), 1u);
}

TEST_F(SyncRun, MoveFallbacks) {
  const Error other = Error::New("refused");
  struct Case {
    const char* name;
    Error moveErr;
    bool ok;
    std::vector<std::string> calls;
  };
  // A taken target is stale (the plan never renames onto a name it still
  // needs): it is replaced by an upload and the old name goes.
  const Case cases[] = {
      {"entry exists: upload, then delete the old key", proto::ErrEntryExists, true,
       {"move old new", "put new", "delete old"}},
      {"no such entry: upload instead", proto::ErrNoSuchEntry, true, {"move old new", "put new"}},
      {"system file-exists code: upload, then delete the old key",
       Error::Sys(EEXIST, "rename old new"), true, {"move old new", "put new", "delete old"}},
      {"other error fails", other, false, {"move old new"}},
      {"wrapped ENOENT is not ErrNoSuchEntry", Error::Sys(ENOENT, "rename old"), false,
       {"move old new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    cl = RecLog{};
    rep = RecReporter{};
    src.files.clear();
    logOut->clear();
    base = {E("old", 1, 10, "r")};
    dest.files = {{"old", "x"}};
    dest.failOn["move old new"] = c.moveErr;
    AddSrc("new", "x", 10, "r");
    Error err = RunPass(false);
    EXPECT_EQ(dest.calls, c.calls);
    ASSERT_EQ(rep.items.size(), 1u);
    EXPECT_EQ(rep.items[0]->Key, "new");
    if (c.ok) {
      EXPECT_FALSE(err);
      EXPECT_EQ(cl.recs, (std::vector<std::string>{"mv old new"}));
      EXPECT_EQ(rep.items[0]->SyncMsg, "Move dst/old => dst/new");
      EXPECT_EQ(dest.files.count("old"), c.calls.size() == 2 ? 1u : 0u);
    } else {
      EXPECT_EQ(err.Text(), "Sync done: 1 file(s) failed");
      // The rename may have happened before the failure, or on some
      // destinations only: both keys are recorded as unsettled.
      EXPECT_EQ(cl.recs, (std::vector<std::string>{"unsettle old", "unsettle new"}));
      for (const auto& r : cl.log) EXPECT_TRUE(IsUnsettled(*r.second));
      EXPECT_EQ(rep.items[0]->SyncMsg, "Move dst/old => dst/new failed");
      EXPECT_EQ(rep.items[0]->Err.Text(), c.moveErr.Text());
      EXPECT_THAT(logOut->str(), HasSubstr("moveFile: dest.Move failed old new"));
    }
  }
}

TEST_F(SyncRun, DeleteResults) {
  struct Case {
    const char* name;
    Error err;
    bool ok;
  };
  const Case cases[] = {
      {"already gone counts as done", proto::ErrNoSuchEntry, true},
      {"other error fails", Error::Sys(EACCES), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    cl = RecLog{};
    rep = RecReporter{};
    logOut->clear();
    base = {E("gone", 3, 1, "g"), E("kept", 1, 1, "k")};
    src.files.clear();
    AddSrc("kept", "k", 1, "k");
    dest.failOn["delete gone"] = c.err;
    Error err = RunPass(true);
    ASSERT_EQ(rep.items.size(), 1u);
    if (c.ok) {
      EXPECT_FALSE(err);
      EXPECT_EQ(cl.recs, (std::vector<std::string>{"rm gone"}));
      EXPECT_EQ(rep.items[0]->SyncMsg, "Delete dst/gone");
    } else {
      EXPECT_TRUE(err);
      EXPECT_TRUE(cl.recs.empty());
      EXPECT_EQ(rep.items[0]->SyncMsg, "Delete dst/gone failed");
      EXPECT_EQ(rep.items[0]->FsizeOld, 3);
      // The warning chain: the item's message, then the step with its key.
      EXPECT_THAT(logOut->str(), HasSubstr(" ==> Delete dst/gone failed ~ \n"
                                           " ==> Permission denied ~ deleteFile: dest.Delete "
                                           "failed gone\n"));
    }
  }
}

TEST_F(SyncRun, FailuresAreCountedAndPassGoesOn) {
  for (const char* k : {"a", "b", "c", "d", "e"}) AddSrc(k, "x", 1, k);
  dest.failOn["put b"] = Error::New("net down");
  src.content.erase("d");  // unreadable on the source
  Error err = RunPass(true);
  EXPECT_EQ(err.Text(), "Sync done: 2 file(s) failed");
  ASSERT_EQ(rep.items.size(), 5u);
  EXPECT_EQ(rep.ends, 1);
  EXPECT_EQ(rep.endFails, 2);
  EXPECT_EQ(rep.endErr, err);
  // Every upload is recorded unsettled before it starts, and again once it
  // ended: b failed after reaching the destination and stays unsettled;
  // d's source could not be read, its key stays unsettled too (the next
  // pass uploads it, or deletes it once the source has none).
  EXPECT_EQ(cl.recs, (std::vector<std::string>{"unsettle a", "put a", "unsettle b", "unsettle b",
                                               "unsettle c", "put c", "unsettle d", "unsettle e",
                                               "put e"}));
  std::map<std::string, bool> last;
  for (const auto& r : cl.log) last[r.second->Key] = IsUnsettled(*r.second);
  EXPECT_EQ(last, (std::map<std::string, bool>{
                      {"a", false}, {"b", true}, {"c", false}, {"d", true}, {"e", false}}));
  EXPECT_EQ(rep.items[3]->SyncMsg, "Put src/d => dst/d failed");
  EXPECT_EQ(rep.items[3]->Fsize, 1);  // sizes as a success would report
  EXPECT_THAT(logOut->str(), HasSubstr("putFile: src.Open failed d"));
  EXPECT_THAT(logOut->str(), HasSubstr("putFile: dest.Put failed b"));
  EXPECT_THAT(logOut->str(), HasSubstr("[WARN][sync] sync.cpp"));
  EXPECT_THAT(logOut->str(), HasSubstr("Sync done: 2 file(s) failed"));
}

// What the pass after a failed upload does with the unsettled record: the
// target is uploaded again while the source has it, deleted once it is gone
// (when the pass deletes), and never renamed, as its content is unknown.
TEST_F(SyncRun, AFailedUploadIsRedoneOrRemovedByTheNextPass) {
  struct Case {
    const char* name;
    const char* later;  // the source key of the file by the next pass; "" gone
    bool deletable;
    std::vector<std::string> calls;  // of the next pass
  };
  const Case cases[] = {
      {"still there: uploaded again", "n", false, {"put n"}},
      {"renamed: uploaded under the new key, the old one deleted", "m", true,
       {"put m", "delete n"}},
      {"gone: deleted", "", true, {"delete n"}},
      {"gone, no deletes: kept", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    cl = RecLog{};
    base.clear();
    src.files.clear();
    AddSrc("keep", "k", 1, "k");
    AddSrc("n", "new", 2, "n");
    dest.failOn["put n"] = Error::New("net down");
    dest.onPut = [this] { dest.files["n"] = "ne"; };  // a part arrived
    EXPECT_TRUE(RunPass(c.deletable));
    BaseFromLog();
    dest.failOn.clear();
    dest.onPut = nullptr;
    dest.calls.clear();
    src.files.clear();
    AddSrc("keep", "k", 1, "k");
    if (*c.later) AddSrc(c.later, "new", 2, "n");
    EXPECT_FALSE(RunPass(c.deletable));
    EXPECT_EQ(dest.calls, c.calls);
    BaseFromLog();
    // Kept without deletes, the record stays unsettled: harmless, and a
    // later pass with deletes removes the key.
    for (const auto& e : base) {
      EXPECT_EQ(IsUnsettled(*e), e->Key == "n" && !c.deletable && !*c.later) << e->Key;
    }
    dest.calls.clear();
    EXPECT_FALSE(RunPass(c.deletable));
    EXPECT_EQ(dest.calls.size(), 0u);
  }
}

TEST_F(SyncRun, ListingFailureReportsNothing) {
  src.listErr = Error::New("T");
  Error err = RunPass(true);
  ASSERT_TRUE(err);
  auto* info = err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ErrorDetail(), " ==> T ~ sync.Run: src.ListAll failed\n ==> T");
  EXPECT_EQ(rep.starts, 0);
  EXPECT_EQ(rep.ends, 0);
  EXPECT_EQ(logOut->str(), "");
}

TEST_F(SyncRun, FlushesAreGroupedAndPrecedeTheLogSync) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int every;
    milliseconds perUpload;  // time each upload takes on the injected clock
    std::vector<int> flushesAtRecord;
    int flushes;
  };
  const Case cases[] = {
      {"every 2 operations", 2, milliseconds(0), {0, 0, 1, 1, 2}, 3},
      {"every second (the default)", 0, milliseconds(400), {0, 0, 0, 1, 1}, 2},
      {"once at the end", 0, milliseconds(0), {0, 0, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    cl = RecLog{};
    cl.flushes = &dest.flushes;
    src.files.clear();
    for (const char* k : {"a", "b", "c", "d", "e"}) AddSrc(k, "x", 1, k);
    flushEvery = c.every;
    dest.onPut = [&] { fakeNow += c.perUpload; };
    EXPECT_FALSE(RunPass(true));
    EXPECT_EQ(cl.flushesAtRecord, c.flushesAtRecord);
    EXPECT_EQ(dest.flushes, c.flushes);
    std::vector<int> each(c.flushes);
    std::iota(each.begin(), each.end(), 1);
    EXPECT_EQ(cl.flushesAtSync, each);  // each log sync follows its flush
  }
}

TEST_F(SyncRun, AnEmptiedDestinationGetsEveryFileAgainOnAWholePass) {
  struct Case {
    const char* name;
    bool listPart, full;
    std::vector<std::string> want;  // the destination's calls
  };
  const Case cases[] = {
      {"a pass over the whole source", false, false, {"put a", "put b", "delete gone"}},
      {"a part listing that is the whole source", true, true, {"put a", "put b", "delete gone"}},
      {"a part listing of some folders", true, false, {"delete gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    dest.holdsNothing = true;
    cl = RecLog{};
    src.files.clear();
    base = {AddSrc("a", "x", 1, "1"), AddSrc("b", "y", 1, "2"), E("gone", 1, 1, "3")};
    Config cfg;
    cfg.Src = &src;
    cfg.Dest = &dest;
    cfg.ChangeLog = &cl;
    cfg.Deletable = true;
    if (c.listPart) {
      cfg.ListPart = [&] {
        PartListing part;
        part.full = c.full;
        part.listed = src.files;
        part.base = base;
        part.baseSize = base.size();
        part.listedSize = src.files.size();
        return part;
      };
    } else {
      cfg.Base = base;
    }
    EXPECT_FALSE(sync::Run(cfg));
    EXPECT_EQ(dest.calls, c.want);
  }
}

TEST_F(SyncRun, FailedFlushFailsThePass) {
  for (const char* k : {"a", "b", "c"}) AddSrc(k, "x", 1, k);
  flushEvery = 2;
  dest.flushErr = Error::Sys(EIO);
  Error err = RunPass(true);
  auto* info = err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr) << err.Text();
  EXPECT_THAT(info->ErrorDetail(), HasSubstr("sync.Run: dest.Flush failed"));
  EXPECT_EQ(dest.calls, (std::vector<std::string>{"put a", "put b"}));  // the pass stopped
  EXPECT_EQ(cl.syncs, 0);
  EXPECT_EQ(rep.ends, 1);
}

TEST_F(SyncRun, ChangeLogFailuresFailThePass) {
  struct Case {
    const char* name;
    Error putErr, syncErr;
    const char* wantInChain;
    bool itemFailed;
  };
  const Case cases[] = {
      {"a record cannot be appended (disk full)", Error::Sys(ENOSPC), {}, "changelog: record failed",
       true},
      {"the log cannot be synced", {}, Error::Sys(EIO), "sync.Run: changeLog.Sync failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    cl = RecLog{};
    rep = RecReporter{};
    src.files.clear();
    AddSrc("a", "x", 1, "a");
    cl.putErr = c.putErr;
    cl.syncErr = c.syncErr;
    Error err = RunPass(true);
    ASSERT_TRUE(err);
    ASSERT_EQ(rep.items.size(), 1u);
    EXPECT_EQ(static_cast<bool>(rep.items[0]->Err), c.itemFailed);
    const Error& chain = c.itemFailed ? rep.items[0]->Err : err;
    ASSERT_NE(chain.As<errors::ErrorInfo>(), nullptr);
    EXPECT_THAT(chain.As<errors::ErrorInfo>()->ErrorDetail(), HasSubstr(c.wantInChain));
  }
}

TEST_F(SyncRun, NothingIsWrittenOverAFailedRenamesSource) {
  // b -> c and a -> b; with the first failing, a -> b must wait: dst/b
  // still holds b's content, which the next pass moves to c.
  base = {E("a", 1, 10, "1"), E("b", 1, 20, "2")};
  dest.files = {{"a", "A"}, {"b", "B"}};
  AddSrc("b", "A", 10, "1");
  AddSrc("c", "B", 20, "2");
  dest.failOn["move b c"] = Error::New("net down");
  Error err = RunPass(true);
  EXPECT_EQ(err.Text(), "Sync done: 2 file(s) failed");
  EXPECT_EQ(dest.calls, (std::vector<std::string>{"move b c"}));
  ASSERT_EQ(rep.items.size(), 2u);
  ASSERT_NE(rep.items[1]->Err.As<errors::ErrorInfo>(), nullptr);
  EXPECT_EQ(rep.items[1]->Err.As<errors::ErrorInfo>()->Err, ErrBlocked);
  EXPECT_EQ(dest.files, (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));

  dest.failOn.clear();
  BaseFromLog();
  EXPECT_FALSE(RunPass(true));
  EXPECT_EQ(dest.files, (std::map<std::string, std::string>{{"b", "A"}, {"c", "B"}}));
}

TEST_F(SyncRun, MassDeleteGuard) {
  struct Case {
    const char* name;
    int kept, gone;
    std::optional<int64_t> maxDelete;
    bool held;
  };
  const Case cases[] = {
      {"empty source", 0, 3, std::nullopt, true},
      {"empty source, limit set", 0, 3, 10, true},
      {"empty source, guard off", 0, 3, -1, false},
      {"half of 60 is allowed", 30, 30, std::nullopt, false},
      {"more than half of 60", 29, 31, std::nullopt, true},
      {"more than half of 40: too few files to guard", 10, 30, std::nullopt, false},
      {"limit 2", 10, 3, 2, true},
      {"limit 3", 10, 3, 3, false},
      {"guard off", 1, 99, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest = MemDest{};
    cl = RecLog{};
    rep = RecReporter{};
    src.files.clear();
    base.clear();
    for (int i = 0; i < c.kept + c.gone; ++i) {
      const std::string k = "f" + std::to_string(i);
      base.push_back(E(k, 1, 1, k));
      dest.files[k] = "x";
      if (i < c.kept) AddSrc(k, "x", 1, k);
    }
    AddSrc("new", "n", 1, "new");  // a new file goes up even when deletes are held
    if (c.kept == 0) src.files.clear();
    maxDelete = c.maxDelete;
    Error err = RunPass(true);
    size_t deletes = 0;
    for (const auto& call : dest.calls) deletes += call.starts_with("delete ") ? 1 : 0;
    if (c.held) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, ErrMassDelete);
      EXPECT_EQ(deletes, 0u);
      EXPECT_THAT(logOut->str(), HasSubstr("held back, nothing deleted"));
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(deletes, static_cast<size_t>(c.gone));
    }
    EXPECT_EQ(dest.files.count("new"), c.kept > 0 ? 1u : 0u);
  }
}

TEST_F(SyncRun, NamesAreEscapedInMessagesButNotInItems) {
  const std::string key = "evil\x1b[31m\r\nfake line\x7f\xff";
  AddSrc(key, "x", 1, "1");
  EXPECT_FALSE(RunPass(true));
  ASSERT_EQ(rep.items.size(), 1u);
  EXPECT_EQ(rep.items[0]->Key, key);
  const std::string shown = "evil\\x1b[31m\\r\\nfake line\\x7f\\xff";
  EXPECT_EQ(rep.items[0]->SyncMsg, "Put src/" + shown + " => dst/" + shown);
  EXPECT_THAT(logOut->str(), HasSubstr(shown));
  EXPECT_EQ(logOut->str().find('\x1b'), std::string::npos);
  EXPECT_EQ(logOut->str().find('\r'), std::string::npos);
  EXPECT_EQ(dest.files[key], "x");
}

TEST_F(SyncRun, NoReporterRunsTheSame) {
  AddSrc("a", "x", 1, "1");
  EXPECT_FALSE(RunPass(true, /*withReporter=*/false));
  EXPECT_EQ(dest.files["a"], "x");
  EXPECT_EQ(cl.recs, (std::vector<std::string>{"unsettle a", "put a"}));
}


// A destination for parallel uploads: the first `together` Puts wait for
// one another (so they provably overlap), the largest number of Puts under
// way at once is kept, and Flush remembers which uploads it made durable.
// Every wait is on an event of the pass (a Put or Flush call), never on time.
class ParallelDest : public proto::Destination {
 public:
  explicit ParallelDest(int parallel, int together) : parallel_(parallel), together_(together) {}

  int MaxParallel() const override { return parallel_; }
  int64_t BatchBelow() const override { return batchBelow; }
  Error Close() override { return {}; }
  std::string DisplayBase() override { return "dst/"; }
  std::string Eigen() override { return "dst"; }
  Error Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    note("delete " + std::string(key));
    return files.erase(std::string(key)) ? Error() : proto::ErrNoSuchEntry;
  }
  Error Move(std::string_view o, std::string_view n) override {
    std::lock_guard lock(mu_);
    note("move " + std::string(o) + " " + std::string(n));
    auto it = files.find(std::string(o));
    if (it == files.end()) return proto::ErrNoSuchEntry;
    files[std::string(n)] = it->second;
    files.erase(it);
    done_.insert(std::string(n));
    return {};
  }
  Error Put(const EntryRef& e, io::Reader& f, std::string_view) override {
    std::string data;
    Error err = io::ReadAll(f, &data);
    std::unique_lock lock(mu_);
    calls.push_back("put " + e->Key);
    putThreads[e->Key] = std::this_thread::get_id();
    maxActive = std::max(maxActive, ++active_);
    const int n = ++started_;
    cv_.notify_all();  // the first uploads or a flush may wait for it
    if (onPutStarted) onPutStarted(n);
    // The waits are bounded only so that a broken pass fails the test
    // instead of hanging it.
    if (n <= together_ && !waitFor(lock, [&] { return started_ >= together_; })) timedOut = true;
    // Uploads past the first `holdUntilFlushBegins` wait for the first
    // flush to begin, so that some are still to start beside it however the
    // threads are scheduled (a pass that drained its uploads before
    // flushing would wait for them in vain); those past the first
    // `holdUntilFlushEnds` wait for it to end.
    if (holdUntilFlushBegins > 0 && n > holdUntilFlushBegins &&
        !waitFor(lock, [&] { return flushBegan_; })) {
      timedOut = true;
    }
    if (holdUntilFlushEnds > 0 && n > holdUntilFlushEnds &&
        !waitFor(lock, [&] { return flushEnded_; })) {
      timedOut = true;
    }
    --active_;
    if (!err && failOn.count(e->Key)) err = Error::New("net down");
    if (!err) files[e->Key] = data;
    if (!err) done_.insert(e->Key);
    return err;
  }
  Error Flush() override {
    std::unique_lock lock(mu_);
    durable = done_;
    flushBegan_ = true;
    cv_.notify_all();
    if (flushWaitsForAPut) {
      // The first flush ends only once another upload has started: a pass
      // that stopped its uploads for the flush would wait here in vain.
      flushWaitsForAPut = false;
      const int before = started_;
      if (!waitFor(lock, [&] { return started_ > before; })) uploadsStoppedForTheFlush = true;
    }
    flushEnded_ = true;
    cv_.notify_all();
    return flushErr;
  }

  std::map<std::string, std::string> files;
  std::vector<std::string> calls;
  std::set<std::string> failOn;       // keys whose Put fails
  std::set<std::string> durable;      // uploads (and rename targets) the last Flush covered
  std::map<std::string, std::thread::id> putThreads;
  int64_t batchBelow = 0;
  bool flushWaitsForAPut = false;
  int holdUntilFlushBegins = 0;  // Puts after this many wait for the first Flush to begin
  int holdUntilFlushEnds = 0;    // Puts after this many wait for the first Flush to end
  bool uploadsStoppedForTheFlush = false;
  int maxActive = 0;
  int renamesOrDeletesDuringPuts = 0;
  bool timedOut = false;
  Error flushErr;
  std::function<void(int)> onPutStarted;  // told the number of each upload as it starts

 private:
  template <typename Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, Pred done) {
    return cv_.wait_for(lock, std::chrono::seconds(30), done);
  }
  void note(std::string call) {
    calls.push_back(std::move(call));
    if (active_ > 0) ++renamesOrDeletesDuringPuts;
  }
  const int parallel_, together_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0, started_ = 0;
  bool flushBegan_ = false, flushEnded_ = false;
  std::set<std::string> done_;
};

// A change log whose every Sync checks that the destination's last Flush
// covered each upload recorded so far.
class CheckedLog : public RecLog {
 public:
  explicit CheckedLog(const ParallelDest& d) : dest_(d) {}
  std::vector<std::string> uncovered;
  Error Sync() override {
    for (const auto& [removed, put] : log) {
      // An unsettled record (written before an upload starts) claims no data.
      if (put && !IsUnsettled(*put) && !dest_.durable.count(put->Key)) {
        uncovered.push_back(put->Key);
      }
    }
    return RecLog::Sync();
  }

 private:
  const ParallelDest& dest_;
};

class ParallelRun : public SyncRun {
 protected:
  // A pass with a rename, ten uploads and a delete.
  void Plant() {
    base = {E("old", 1, 10, "r"), E("gone", 1, 10, "g")};
    AddSrc("new", "n", 10, "r");  // "old" renamed
    for (int i = 0; i < 10; ++i) AddSrc("f" + std::to_string(i), "data " + std::to_string(i), 1, "i" + std::to_string(i));
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // A pass of `src` into `d` whose change log checks every Sync.
  Config Checked(ParallelDest& d, CheckedLog& log, int every, int uploads) {
    Config cfg;
    cfg.Src = &src;
    cfg.Dest = &d;
    cfg.Reporter = &rep;
    cfg.ChangeLog = &log;
    cfg.FlushEvery = every;
    cfg.Transfers = uploads;
    cfg.Clock = [this] { return fakeNow; };
    return cfg;
  }
  // Records beginning with `kind` ("put ", "unsettle ", ...).
  static std::ptrdiff_t Count(const std::vector<std::string>& recs, std::string_view kind) {
    return std::count_if(recs.begin(), recs.end(),
                         [&](const std::string& r) { return r.starts_with(kind); });
  }
};

TEST_F(ParallelRun, UploadsOverlapBetweenTheRenameAndTheDelete) {
  Plant();
  ParallelDest seq(64, 1);
  seq.files = {{"old", "n"}, {"gone", "g"}};
  ASSERT_FALSE(RunInto(seq, true));
  const std::vector<std::string> seqRecs = cl.recs;
  EXPECT_EQ(seq.maxActive, 1);

  cl = RecLog{};
  transfers = 4;
  flushEvery = 3;
  ParallelDest par(64, 4);
  par.files = {{"old", "n"}, {"gone", "g"}};
  CheckedLog checked(par);
  Config cfg = Checked(par, checked, flushEvery, transfers);
  cfg.Base = base;
  cfg.Deletable = true;
  rep = RecReporter{};
  ASSERT_FALSE(sync::Run(cfg));

  EXPECT_FALSE(par.timedOut);
  EXPECT_EQ(par.maxActive, 4);
  EXPECT_EQ(par.renamesOrDeletesDuringPuts, 0);
  ASSERT_EQ(par.calls.size(), 12u);
  EXPECT_EQ(par.calls.front(), "move old new");
  EXPECT_EQ(par.calls.back(), "delete gone");
  EXPECT_EQ(par.files, seq.files);
  EXPECT_EQ(Sorted(checked.recs), Sorted(seqRecs));
  EXPECT_EQ(checked.recs.front(), "mv old new");
  EXPECT_EQ(checked.recs.back(), "rm gone");
  EXPECT_GE(checked.syncs, 2);  // one in the middle at least, one at the end
  EXPECT_EQ(checked.uncovered, std::vector<std::string>{});
  EXPECT_EQ(rep.items.size(), 12u);
  EXPECT_EQ(rep.endFails, 0);
}

TEST_F(ParallelRun, SmallUploadsGoToTheWorkersInBatches) {
  for (int i = 0; i < 3; ++i)
    AddSrc("big" + std::to_string(i), std::string(100, 'b'), 1, "b" + std::to_string(i));
  const size_t small = 2 * kBatchFiles + 10;
  std::vector<std::string> keys;
  for (size_t i = 0; i < small; ++i) {
    keys.push_back(fmt::format("s{:03}", i));
    AddSrc(keys.back(), "s", 1, keys.back());
  }
  transfers = 4;
  ParallelDest d(64, 2);  // the first two uploads (big ones) provably overlap
  d.batchBelow = 10;
  d.failOn = {keys[5]};  // fails alone: the rest of its batch goes on
  CheckedLog checked(d);
  Config cfg = Checked(d, checked, /*every=*/4, transfers);
  const Error err = sync::Run(cfg);
  EXPECT_EQ(err.Text(), "Sync done: 1 file(s) failed");
  EXPECT_FALSE(d.timedOut);
  EXPECT_EQ(d.files.size(), small + 2);
  EXPECT_EQ(d.files.count(keys[5]), 0u);
  EXPECT_EQ(d.files.count(keys[6]), 1u);
  for (const auto& [key, thread] : d.putThreads) {
    EXPECT_NE(thread, std::this_thread::get_id()) << key;
  }
  // A batch runs on one thread, in order.
  const auto at = [&](const std::string& key) {
    return std::find(d.calls.begin(), d.calls.end(), "put " + key) - d.calls.begin();
  };
  for (size_t i = 0; i + 1 < small; ++i) {
    if (i / kBatchFiles != (i + 1) / kBatchFiles) continue;
    EXPECT_EQ(d.putThreads[keys[i]], d.putThreads[keys[i + 1]]) << keys[i];
    EXPECT_LT(at(keys[i]), at(keys[i + 1])) << keys[i];
  }
  // Each upload recorded as it ends: intent, then success (the failed one
  // unsettled again), and every success the log confirms was flushed first.
  EXPECT_EQ(Count(checked.recs, "unsettle "), static_cast<std::ptrdiff_t>(small + 4));
  EXPECT_EQ(Count(checked.recs, "put "), static_cast<std::ptrdiff_t>(small + 2));
  EXPECT_EQ(checked.uncovered, std::vector<std::string>{});
  EXPECT_GE(checked.syncs, 1);
  ASSERT_EQ(rep.items.size(), small + 3);
  for (const auto& item : rep.items) EXPECT_EQ(static_cast<bool>(item->Err), item->Key == keys[5]);
}

TEST_F(ParallelRun, AFlushRunsBesideTheUploadsAndConfirmsOnlyWhatItCovered) {
  for (int i = 0; i < 40; ++i) AddSrc("f" + std::to_string(i), "x", 1, std::to_string(i));
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "last flush left to the caller" : "last flush at the end");
    ParallelDest d(64, 1);
    // The first flush is due once five uploads ended; the sixth and later
    // wait for it to begin.
    d.flushWaitsForAPut = true;
    d.holdUntilFlushBegins = 5;
    CheckedLog checked(d);
    Config cfg = Checked(d, checked, 5, 4);
    cfg.DeferLastFlush = defer;
    ASSERT_FALSE(sync::Run(cfg));
    EXPECT_FALSE(d.timedOut);
    EXPECT_FALSE(d.uploadsStoppedForTheFlush);
    EXPECT_EQ(d.files.size(), 40u);
    // Every record arrived (those held back during a flush after it), and
    // no marker confirmed an upload its flush did not cover.
    EXPECT_EQ(Count(checked.recs, "put "), 40);
    EXPECT_EQ(checked.uncovered, std::vector<std::string>{});
    EXPECT_GE(checked.syncs, 1);
  }
}

TEST_F(ParallelRun, AtMostWhatTheStoragesAllow) {
  struct Case {
    const char* name;
    int transfers, srcParallel, destParallel, want;
  };
  const Case cases[] = {
      {"transfers 1", 1, 64, 64, 1},
      {"destination of one connection", 4, 64, 1, 1},
      {"source of one connection", 4, 1, 64, 1},
      {"destination allows 2", 4, 64, 2, 2},
      {"transfers 3", 3, 64, 64, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src = MemSource{};
    cl = RecLog{};
    base.clear();
    for (int i = 0; i < 8; ++i) AddSrc("f" + std::to_string(i), "x", 1, std::to_string(i));
    src.parallel = c.srcParallel;
    transfers = c.transfers;
    ParallelDest d(c.destParallel, c.want);
    ASSERT_FALSE(RunInto(d, true));
    EXPECT_FALSE(d.timedOut);
    EXPECT_EQ(d.maxActive, c.want);
    EXPECT_EQ(d.files.size(), 8u);
  }
}

TEST_F(ParallelRun, FailuresOfSomeUploadsLeaveTheOthers) {
  for (int i = 0; i < 8; ++i) AddSrc("f" + std::to_string(i), "x", 1, std::to_string(i));
  src.content.erase("f5");  // unreadable on the source
  transfers = 4;
  ParallelDest d(64, 4);
  d.failOn = {"f2"};
  Error err = RunInto(d, true);
  EXPECT_EQ(err.Text(), "Sync done: 2 file(s) failed");
  EXPECT_FALSE(d.timedOut);
  // Each key is recorded unsettled before its upload starts; those that
  // succeeded are recorded again as uploaded. f2 reached the destination
  // before failing, f5 could not be read: both stay unsettled, so the next
  // pass uploads them again.
  std::map<std::string, std::string> last;
  for (const auto& [removed, e] : cl.log) {
    if (e) last[e->Key] = IsUnsettled(*e) ? "unsettled" : "put";
  }
  EXPECT_EQ(last, (std::map<std::string, std::string>{{"f0", "put"},
                                                      {"f1", "put"},
                                                      {"f2", "unsettled"},
                                                      {"f3", "put"},
                                                      {"f4", "put"},
                                                      {"f5", "unsettled"},
                                                      {"f6", "put"},
                                                      {"f7", "put"}}));
  EXPECT_EQ(rep.items.size(), 8u);
  EXPECT_EQ(rep.endFails, 2);
  EXPECT_THAT(logOut->str(), HasSubstr("putFile: src.Open failed f5"));
  EXPECT_THAT(logOut->str(), HasSubstr("putFile: dest.Put failed f2"));
}

// A flush waits for the uploads under way (each recorded as it ended), so
// the log's Sync claims only flushed data; after a failed flush nothing more
// is started or recorded.
TEST_F(ParallelRun, FailedFlushStopsThePass) {
  for (int i = 0; i < 400; ++i) AddSrc("f" + std::to_string(i), "x", 1, std::to_string(i));
  transfers = 4;
  flushEvery = 2;
  ParallelDest d(64, 4);
  d.flushErr = Error::Sys(EIO);
  // The flush is due when the second upload ended and runs beside the next
  // ones; those after the first four wait for it to end, so that uploads
  // are still to come when its failure is seen, however late its thread
  // runs.
  d.holdUntilFlushEnds = 4;
  Error err = RunInto(d, true);
  ASSERT_TRUE(err);
  EXPECT_THAT(errors::Detail(err), HasSubstr("sync.Run: dest.Flush failed"));
  EXPECT_FALSE(d.timedOut);
  // Once the failure is seen no upload starts. Each that ran is recorded
  // (so the log knows every name the destination holds), none confirmed.
  EXPECT_LT(d.calls.size(), 400u);
  EXPECT_EQ(Count(cl.recs, "put "), static_cast<std::ptrdiff_t>(d.calls.size()));
  EXPECT_EQ(cl.syncs, 0);
  EXPECT_EQ(rep.ends, 1);
}

// A stop asked for during the n-th upload: the uploads under way end and
// are recorded, no other begins (not even the rest of a batch), the pass
// says so, and the next pass does exactly what was left.
TEST_F(ParallelRun, AStopLeavesWhatHasNotBegunForTheNextPass) {
  struct Case {
    const char* name;
    int transfers;
    int64_t batchBelow;
  };
  const Case cases[] = {{"one at a time", 1, 0}, {"parallel", 4, 0}, {"batched", 4, 10}};
  constexpr int kFiles = 300, kStopAt = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src = MemSource{};
    base.clear();
    cl = RecLog{};
    rep = RecReporter{};
    for (int i = 0; i < kFiles; ++i) AddSrc(fmt::format("f{:03}", i), "x", 1, std::to_string(i));
    transfers = c.transfers;
    ParallelDest d(64, 1);
    d.batchBelow = c.batchBelow;
    std::atomic<bool> stop{false};
    d.onPutStarted = [&](int n) {
      if (n == kStopAt) stop = true;
    };
    CheckedLog checked(d);
    Config cfg = Checked(d, checked, 8, transfers);
    cfg.Stop = &stop;
    const size_t logFrom = logOut->str().size();
    const Error err = sync::Run(cfg);
    const std::string logged = logOut->str().substr(logFrom);

    const size_t done = d.calls.size();
    EXPECT_TRUE(IsStopped(err)) << errors::Detail(err);
    EXPECT_THAT(err.Text(), HasSubstr("stopped before the end"));
    EXPECT_THAT(errors::Detail(err),
                HasSubstr(fmt::format("{} operation(s) done, {} left for the next run", done, kFiles - done)));
    EXPECT_GE(done, static_cast<size_t>(kStopAt));
    EXPECT_LE(done, static_cast<size_t>(kStopAt + c.transfers - 1)) << "uploads began after the stop";
    // Every upload that began is recorded, intent and success alike, and
    // confirmed only after the destination's flush.
    EXPECT_EQ(Count(checked.recs, "unsettle "), static_cast<std::ptrdiff_t>(done));
    EXPECT_EQ(Count(checked.recs, "put "), static_cast<std::ptrdiff_t>(done));
    EXPECT_EQ(checked.uncovered, std::vector<std::string>{});
    EXPECT_EQ(rep.items.size(), done);
    EXPECT_EQ(rep.endFails, 0);
    EXPECT_TRUE(IsStopped(rep.endErr));
    EXPECT_NE(logged.find("Sync stopped: "), std::string::npos);
    EXPECT_EQ(logged.find("Sync done!"), std::string::npos);

    cl.log = checked.log;
    BaseFromLog();
    const std::vector<std::string> first = d.calls;
    d.calls.clear();
    d.onPutStarted = nullptr;
    stop = false;
    ASSERT_FALSE(RunInto(d, false));
    EXPECT_EQ(d.calls.size(), kFiles - done) << "the next pass redid work or left some";
    for (const std::string& call : first) EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), call), 0) << call;
    EXPECT_EQ(d.files.size(), static_cast<size_t>(kFiles));
  }
}

// IsStopped sees the stop through the chains that carry it up.
TEST(IsStopped, TellsTheStopFromOtherErrors) {
  EXPECT_TRUE(IsStopped(ErrStopped));
  EXPECT_TRUE(IsStopped(errors::Info(ErrStopped, "sync: stopped")));
  const Error chain = errors::Info(ErrStopped, "sync: stopped");
  EXPECT_TRUE(IsStopped(errors::Info(chain, "travix.Run failed")->Detail(chain)));
  EXPECT_FALSE(IsStopped(Error()));
  EXPECT_FALSE(IsStopped(Error::New("stopped before the end")));
  EXPECT_FALSE(IsStopped(errors::Info(ErrBlocked, "x")));
}

}  // namespace
}  // namespace zendry::sync
