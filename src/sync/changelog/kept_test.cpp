#include "sync/changelog/kept.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "testutil/testutil.h"

namespace zendry::changelog {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

std::map<std::string, std::string> asMap(const proto::EntryList& l) {
  std::map<std::string, std::string> m;
  for (const auto& e : l) {
    EXPECT_EQ(m.count(e->Key), 0u) << "twice: " << e->Key;
    m[e->Key] = std::to_string(e->Fsize) + " " + std::to_string(e->EditTime) + " " + e->Ino.str();
  }
  return m;
}

proto::Entry entry(std::string key, int64_t size, std::string ino) {
  return proto::Entry{std::move(key), size, 7, std::move(ino)};
}

// Random inserts and erases against a std::multiset: the backward shift of
// an erase must never hide a member from a later probe.
TEST(HashCountsTest, MatchesAMultiset) {
  std::mt19937_64 rnd(5);
  HashCounts counts;
  std::multiset<uint64_t> model;
  for (int i = 0; i < 20000; ++i) {
    // Few distinct values: duplicates and long probe runs.
    const uint64_t h = 1 + rnd() % 300;
    if (rnd() % 3 == 0) {
      counts.Erase(h);
      if (auto it = model.find(h); it != model.end()) model.erase(it);
    } else {
      counts.Insert(h);
      model.insert(h);
    }
    if (i % 97 == 0) {
      for (uint64_t v = 1; v <= 300; ++v) ASSERT_EQ(counts.Count(v), model.count(v)) << v;
    }
  }
}

// The folder index answers every query as a plain scan of the same
// entries would, while records come and go.
TEST(KeptTest, IndexAgreesWithAScanOfItsEntries) {
  const char* keys[] = {"a", "a-b", "a/b", "a/b/c", "a/b-c", "a/bc", "ab", "b/a/x", "b/ax", "c"};
  std::mt19937 rnd(11);
  Kept kept;
  kept.Reset({}, 0);
  std::map<std::string, proto::Entry> model;
  for (int i = 0; i < 400; ++i) {
    const std::string key = keys[rnd() % std::size(keys)];
    if (rnd() % 3 == 0) {
      kept.Delete(key);
      model.erase(key);
    } else {
      const proto::Entry e = entry(key, rnd() % 3, "i" + std::to_string(rnd() % 2));
      kept.Put(e);
      model[key] = e;
    }
    // Several records at once now and then: the last of a key wins.
    if (rnd() % 3 != 0) continue;
    kept.Settle();
    proto::EntryList all;
    for (const auto& [k, e] : model) all.push_back(std::make_shared<proto::Entry>(e));
    ASSERT_EQ(kept.Size(), model.size());
    ASSERT_EQ(asMap(kept.Entries()), asMap(all));
    for (const std::string q : {"", "a", "a/b", "b", "b/a", "ab", "c", "x"}) {
      SCOPED_TRACE("query " + q);
      proto::EntryList in, under, wantIn, wantUnder;
      kept.AppendIn(q, &in);
      kept.AppendUnder(q, &under);
      bool conflicts = false;
      for (const auto& e : all) {
        const std::string& k = e->Key;
        const size_t slash = k.rfind('/');
        if ((slash == std::string::npos ? "" : k.substr(0, slash)) == q) wantIn.push_back(e);
        if (q.empty() || k == q || k.starts_with(q + "/")) wantUnder.push_back(e);
        conflicts = conflicts || (!q.empty() && (k == q || k.starts_with(q + "/") ||
                                                 q.starts_with(k + "/")));
      }
      ASSERT_EQ(asMap(in), asMap(wantIn));
      ASSERT_EQ(asMap(under), asMap(wantUnder));
      if (!q.empty()) { ASSERT_EQ(kept.Conflicts(q), conflicts); }
    }
    for (const auto& [k, e] : model) {
      size_t same = 0;
      for (const auto& [k2, e2] : model) same += IdentityHash(e2) == IdentityHash(e) ? 1 : 0;
      ASSERT_EQ(kept.IdentityCount(IdentityHash(e)), same) << k;
    }
  }
}

class KeptOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(std::make_shared<io::StringWriter>()); }
  void TearDown() override { log::SetOutput(std::make_shared<io::FdWriter>(2)); }

  // One job: opens the log through the kept base, writes `records`, seals.
  // Returns whether the log was read from disk.
  bool job(const std::function<void(proto::ChangeLog&)>& records) {
    auto opened = OpenKept(fname, kept, *env::Env::Default(), [&] { return Open(fname); });
    EXPECT_FALSE(opened.err) << errors::Detail(opened.err);
    if (opened.err) return false;
    {
      KeptLog log(*opened.logger, kept);
      records(log);
      EXPECT_FALSE(log.Sync());
    }
    opened.logger.reset();
    kept.Seal(*env::Env::Default(), fname);
    EXPECT_FALSE(kept.CompactIfDue(*env::Env::Default(), fname));
    return opened.loaded;
  }
  uint64_t inode() {
    env::FileInfo info;
    return env::Env::Default()->Stat(fname, &info) ? 0 : info.ino;
  }
  std::map<std::string, std::string> replay() {
    return asMap(loadEntries(*env::Env::Default(), fname).base);
  }

  TempDir dir;
  std::string fname = dir.Sub("x.log");
  Kept kept;
};

auto put(std::string key, int64_t size) {
  return [=](proto::ChangeLog& l) {
    ASSERT_FALSE(l.Put(std::make_shared<proto::Entry>(entry(key, size, "i"))));
  };
}

// The kept base serves while the log is as this process left it; any doubt
// loads the log again, and only a load for a due compaction is trusted.
TEST_F(KeptOpenTest, LoadsTheLogOnlyWhenInDoubt) {
  for (int i = 0; i < 10; ++i) job(put("f" + std::to_string(i), 1));
  struct Case {
    const char* name;
    std::function<void()> before;
    bool loads;
    bool trusted;
  };
  const Case cases[] = {
      {"as this process left it", [] {}, false, true},
      {"another process appended", [&] { std::ofstream(fname, std::ios::app) << "put other 1 2 i\nrm \n"; },
       true, false},
      {"then left alone", [] {}, false, true},
      {"renamed over (as a compaction does)", [&] {
         WriteFile(fname + ".new", testutil::ReadFile(fname));
         std::filesystem::rename(fname + ".new", fname);
       }, true, false},
      {"a failed job forgot the base", [&] { kept.Forget(); }, true, false},
      {"removed", [&] { std::filesystem::remove(fname); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(job(put("g", 2)), c.loads);
    EXPECT_EQ(kept.Trusted(), c.trusted);
    EXPECT_EQ(asMap(kept.Entries()), replay());
  }
  // Dead records pile up: the job that makes a compaction due rewrites the
  // log from memory at its end, and the next job still loads nothing.
  const uint64_t loads = kept.Loads();
  bool compacted = false;
  for (int i = 0; i < 30 && !compacted; ++i) {
    const uint64_t before = inode();
    EXPECT_FALSE(job(put("g", 3 + i)));
    compacted = inode() != before;
  }
  EXPECT_TRUE(compacted);
  EXPECT_EQ(asMap(kept.Entries()), replay());
  EXPECT_FALSE(job(put("h", 1)));
  EXPECT_EQ(kept.Loads(), loads);
  EXPECT_EQ(asMap(kept.Entries()), replay());
}

// A compaction from memory that fails at any step leaves a log (or its
// backup) that replays to the base, and the next job loads it.
TEST_F(KeptOpenTest, AFailedCompactionLeavesTheLogWhole) {
  const env::Op ops[] = {env::Op::kRename, env::Op::kOpenWrite, env::Op::kWrite,
                         env::Op::kSync, env::Op::kSyncDir};
  int failed = 0;
  for (const env::Op op : ops) {
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " #" + std::to_string(n));
      std::filesystem::remove(fname);
      std::filesystem::remove(fname + ".bak");
      kept.Forget();
      for (int i = 0; i < 4; ++i) job(put("f" + std::to_string(i), 1));
      // Replacing the same key makes dead records pile up.
      auto opened = OpenKept(fname, kept, *env::Env::Default(), [&] { return Open(fname); });
      ASSERT_FALSE(opened.err);
      {
        KeptLog log(*opened.logger, kept);
        for (int i = 0; i < 10; ++i) put("f0", 2 + i)(log);
        ASSERT_FALSE(log.Sync());
      }
      opened.logger.reset();
      kept.Seal(*env::Env::Default(), fname);
      const auto want = asMap(kept.Entries());
      env::FaultEnv fe(env::Env::Default());
      fe.FailAt(op, n, Error::Sys(EIO));
      const Error err = kept.CompactIfDue(fe, fname);
      if (!err) continue;  // the fault hit no call of that kind
      ++failed;
      EXPECT_EQ(kept.Size(), 0u) << "forgotten";
      EXPECT_TRUE(job([](proto::ChangeLog&) {})) << "loaded again";
      EXPECT_EQ(asMap(kept.Entries()), want);
      EXPECT_EQ(replay(), want);
    }
  }
  EXPECT_GE(failed, 6);  // each kind once, the second rename too
}

}  // namespace
}  // namespace zendry::changelog
