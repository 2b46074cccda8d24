// Rename patterns a user makes with mv, each followed by one job of the
// travix program on real folders: after the job the mirror holds every
// source file byte for byte (with --delete: exactly the source), and the
// next job has nothing to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine_fixture.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using Files = std::map<std::string, std::string>;

struct Pattern {
  const char* name;
  Files first;                   // the tree of the first job
  std::vector<std::string> ops;  // what the user does before the second
};

const Pattern kPatterns[] = {
    {"chain of three (log rotation)",
     {{"app.log", "current"}, {"app.log.1", "yesterday"}, {"app.log.2", "day before"}},
     {"mv app.log.1 app.log.2", "mv app.log app.log.1", "write app.log NEW"}},
    {"swap", {{"a", "alpha"}, {"b", "bravo!"}}, {"mv a t", "mv b a", "mv t b"}},
    {"three-cycle",
     {{"a", "alpha"}, {"b", "bravo!"}, {"c", "charlie"}},
     {"mv a t", "mv c a", "mv b c", "mv t b"}},
    {"replacement by rename (mv -f a b)", {{"a", "alpha"}, {"b", "bravo!"}}, {"mv a b"}},
    {"rename into a same-named folder", {{"a", "alpha"}}, {"mv a t", "mkdir a", "mv t a/a"}},
    {"rename out of a same-named folder", {{"a/a", "alpha"}}, {"mv a/a t", "rmdir a", "mv t a"}},
    {"folder at the target becomes a file",
     {{"d/x", "x-file"}, {"z", "zulu"}},
     {"mv d/x y", "rmdir d", "mv z d"}},
    {"file at the target becomes a folder",
     {{"f", "foxtrot"}, {"g", "golf"}},
     {"rm f", "mkdir f", "mv g f/g"}},
    {"rename plus edit", {{"a", "alpha"}}, {"mv a b", "write b alpha, edited"}},
    {"rename, and a new file under the old name",
     {{"a", "alpha"}},
     {"mv a b", "write a a new alpha"}},
};

TEST(RenamePatterns, OneJobMirrorsTheSourceByteForByte) {
  for (const Pattern& p : kPatterns) {
    for (bool del : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (del ? ", --delete" : ", no --delete"));
      TempDir src, dst, state;
      long t = 1'600'000'000;
      for (const auto& [k, v] : p.first) {
        testutil::WriteFile(src.Sub(k), v);
        SetMtime(src.Sub(k), t += 100);  // distinct times: no two files look alike
      }
      std::vector<std::string> args = {"--state", state.path()};
      if (del) args.push_back("--delete");
      args.push_back(src.path());
      args.push_back(dst.path());

      auto first = RunTravix(args);
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      Script(src.path(), p.ops);
      auto second = RunTravix(args);
      EXPECT_EQ(second.status, 0) << second.out << second.err;

      const Files want = Tree(src.path()), got = Tree(dst.path());
      if (del) {
        EXPECT_EQ(got, want);
      } else {
        for (const auto& [k, v] : want) {
          EXPECT_EQ(got.count(k) ? got.at(k) : "<missing>", v) << k;
        }
        // What stays besides is a name the source no longer has, with the
        // content it had under that name.
        for (const auto& [k, v] : got) {
          if (want.count(k)) continue;
          ASSERT_TRUE(p.first.count(k)) << "stray " << k;
          EXPECT_EQ(v, p.first.at(k)) << k;
        }
      }
      auto third = RunTravix(args);
      EXPECT_EQ(third.out, "ok: nothing to do\n") << second.out;
    }
  }
}

}  // namespace
}  // namespace zendry::enginetest
