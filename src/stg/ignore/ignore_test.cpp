/*
 * Tests for the ignore rules: the regular expression built from each pattern line, the split into
 * ordinary and negated patterns, Match over many paths, rejected lines, loading from a file, and
 * concurrent Match calls. Paths are built with root() and under(), so the same "/r/..." literals
 * hold on POSIX and on Windows, where "/r" gains a drive.
 */
#include "stg/ignore/ignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testutil/testutil.h"

namespace zendry::ignore {
namespace {

// "/r" made absolute as the system makes it: itself on POSIX, on the
// current drive on Windows ("C:/r").
std::string root() { return std::filesystem::absolute("/r").generic_string(); }

// `path` ("/r/...") below root().
std::string under(std::string_view path) { return root() + std::string(path.substr(2)); }

TEST(Ignore, PatternConvert) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"*.tmp", R"((.*/)?[^/]*\.tmp(/.*)?)"},
      {"logs", R"((.*/)?logs(/.*)?)"},
      {"dir/", R"((.*/)?dir/.*)"},
      {"/build/", R"(\A/build/.*)"},
      {"/a/**/b", R"(\A/a/.*/b(/.*)?)"},
      {"doc/*.md", R"((.*/)?doc/[^/]*\.md(/.*)?)"},
      {"a\\*b", R"((.*/)?a\*b(/.*)?)"},
      {"$money+", R"((.*/)?\$money\+(/.*)?)"},
      {"a//b", R"((.*/)?a/b(/.*)?)"},
      {"/", R"(\A/.*)"},
      {"keep.txt", R"((.*/)?keep\.txt(/.*)?)"},
      {"", R"((.*/)?(/.*)?)"},
      {"***", R"((.*/)?.*[^/]*(/.*)?)"},
      {"a/../b", R"((.*/)?a/\.\./b(/.*)?)"},
      {"(x|y)?", R"((.*/)?(x|y)?(/.*)?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(patternConvert(c.line), c.want);
  }
}

TEST(Ignore, BuildsOrdinaryAndNegatedPatterns) {
  NewResult r = NewIgnore("/r", {"*.tmp", "!keep.txt", "\\!x", "!"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.ig->Root, root());
  ASSERT_EQ(r.ig->Patterns.size(), 2u);
  EXPECT_EQ(r.ig->Patterns[0]->pattern(), R"((.*/)?[^/]*\.tmp(/.*)?)");
  EXPECT_EQ(r.ig->Patterns[1]->pattern(), R"((.*/)?!x(/.*)?)");
  ASSERT_EQ(r.ig->PatternsNon.size(), 2u);
  EXPECT_EQ(r.ig->PatternsNon[0]->pattern(), R"((.*/)?keep\.txt(/.*)?)");
  EXPECT_EQ(r.ig->PatternsNon[1]->pattern(), R"((.*/)?(/.*)?)");
}

TEST(Ignore, Match) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    const char* path;
    bool ignored;
  };
  // "rooted folder itself" is false because "/build/" ends in "/.*" and the root's folder is
  // tested as "/build" with nothing after it. "star matches the root" holds because "[^/]*" may be
  // empty. For the byte that is not UTF-8, pathConvert turns it into U+FFFD before RE2 sees it.
  const Case cases[] = {
      {"extension anywhere", {"*.tmp"}, "/r/sub/a.tmp", true},
      {"extension below a match", {"*.tmp"}, "/r/x.tmp/inner", true},
      {"no match", {"*.tmp"}, "/r/a.txt", false},
      {"case-sensitive", {"*.TMP"}, "/r/a.tmp", false},
      {"search, not whole text", {"logs"}, "/r/catalogs.txt", true},
      {"search inside an element", {"logs"}, "/r/x/logsheet", true},
      {"rooted prefix", {"/tmp"}, "/r/tmpfile", true},
      {"rooted below", {"/tmp"}, "/r/tmp/a", true},
      {"rooted elsewhere", {"/tmp"}, "/r/x/tmp", false},
      {"rooted folder contents", {"/build/"}, "/r/build/a", true},
      {"rooted folder itself", {"/build/"}, "/r/build", false},
      {"rooted folder prefix", {"/build/"}, "/r/buildings/a", false},
      {"folder pattern", {"dir/"}, "/r/a/dir/b.txt", true},
      {"doublestar", {"/a/**/b"}, "/r/a/x/y/b/c", true},
      {"star within one element", {"doc/*.md"}, "/r/doc/sub/x.md", false},
      {"star within one element, match", {"doc/*.md"}, "/r/p/doc/x.md", true},
      {"negation wins, listed after", {"logs/", "!logs/keep.txt"}, "/r/logs/keep.txt", false},
      {"negation wins, listed before", {"!logs/keep.txt", "logs/"}, "/r/logs/keep.txt", false},
      {"negation leaves others", {"logs/", "!logs/keep.txt"}, "/r/logs/other.txt", true},
      {"bare ! keeps everything", {"*", "!"}, "/r/a", false},
      {"escaped ! is ordinary", {"\\!x"}, "/r/a!xb", true},
      {"escaped ! needs the !", {"\\!x"}, "/r/ax", false},
      {"slash ignores everything", {"/"}, "/r/a/b", true},
      {"slash ignores the root", {"/"}, "/r", true},
      {"star ignores everything", {"*"}, "/r/a", true},
      {"star matches the root", {"*"}, "/r", true},
      {"runs of slashes collapse", {"/a/b"}, "/r//a///b", true},
      {"dot is literal", {"a.b"}, "/r/axb", false},
      {"backslash is no separator", {"a\\\\b"}, "/r/a/b", false},
      {"backslash in a name", {"a\\\\b"}, "/r/a\\b", true},
      {"hash inside a pattern", {"a#b"}, "/r/a#b", true},
      {"no patterns", {}, "/r/a", false},
      {"star over a byte that is not UTF-8", {"a*b"}, "/r/a\xff\xfe" "b", true},
      {"star over UTF-8", {"a*b"}, "/r/a\xc3\xa9" "b", true},
      {"star stops at a slash", {"a*b"}, "/r/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewResult r = NewIgnore("/r", c.patterns);
    ASSERT_FALSE(r.err) << r.err.Text();
    // under() makes the path begin with Root byte for byte, so Match never reports ErrNotUnderRoot
    // here.
    MatchResult m = r.ig->Match(under(c.path));
    EXPECT_FALSE(m.err);
    EXPECT_EQ(m.matched, c.ignored);
  }
}

TEST(Ignore, PathOutsideRoot) {
  // The trailing "/" of "/r/" is cleaned away, so Root equals root(). "/other/a" does not begin
  // with it.
  NewResult r = NewIgnore("/r/", {"*"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.ig->Root, root());
  MatchResult m = r.ig->Match("/other/a");
  EXPECT_FALSE(m.matched);
  EXPECT_EQ(m.err, ErrNotUnderRoot);
  EXPECT_EQ(m.err.Text(), "the path is not under root path");
}

TEST(Ignore, RootIsMadeAbsolute) {
  namespace fs = std::filesystem;
  testutil::TempDir dir;
  const fs::path old = fs::current_path();
  // The working folder is restored on the next line, before any ASSERT can return, so a failure
  // does not leave later tests running in the temporary folder.
  fs::current_path(dir.path());
  NewResult r = NewIgnore("./x/../sub/", {});
  fs::current_path(old);
  ASSERT_FALSE(r.err);
  // Either form is accepted, because the working folder may be reported with its links resolved or
  // as given.
  const std::string real = fs::canonical(dir.path()).generic_string();
  // The working folder as the system reports it, the relative part cleaned.
  EXPECT_TRUE(r.ig->Root == real + "/sub" || r.ig->Root == dir.path() + "/sub")
      << r.ig->Root;
}

TEST(Ignore, BadLines) {
  struct Case {
    std::vector<std::string> patterns;
    std::string wantPrefix;
  };
  // The glob check runs before RE2, so "[" errors are "syntax error in pattern" even on negated or
  // "\!" lines. The message repeats the whole line, including its "!". RE2's texts are checked
  // only by prefix. "caf\xe9" passes the glob check because it has no class, then RE2 rejects the
  // byte.
  const Case cases[] = {
      {{"ok", "[a"}, "[a invalid: syntax error in pattern"},
      {{"!x[a-]"}, "!x[a-] invalid: syntax error in pattern"},
      {{"\\![", "ok"}, "\\![ invalid: syntax error in pattern"},
      {{"a(b"}, "a(b invalid: missing )"},
      {{"!)"}, "!) invalid: "},
      {{"a\\"}, "a\\ invalid: "},
      {{"x{2,1}"}, "x{2,1} invalid: "},
      {{"caf\xe9"}, "caf\xe9 invalid: invalid UTF-8"},  // patterns are UTF-8 text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    NewResult r = NewIgnore("/r", c.patterns);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.ig, nullptr);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(r.err.Text().rfind(c.wantPrefix, 0), 0u) << r.err.Text();
  }
}

// Load writes kFileName into a fresh temporary folder and reads it with New, with that folder as
// root. Ignored tests the folder path joined to `rel` with one "/".
class IgnoreFile : public ::testing::Test {
 protected:
  NewResult Load(std::string_view content) {
    testutil::WriteFile(dir_.Sub(kFileName), content);
    return New(dir_.path(), dir_.Sub(kFileName));
  }
  bool Ignored(const NewResult& r, const std::string& rel) {
    MatchResult m = r.ig->Match(dir_.path() + "/" + rel);
    EXPECT_FALSE(m.err);
    return m.matched;
  }
  testutil::TempDir dir_;
};

TEST_F(IgnoreFile, ReadsTrimsAndSkipsComments) {
  // Traced: "# comment" is dropped, "\r" trims to empty, "   *.tmp  \t" becomes "*.tmp", and
  // U+00A0 and U+3000 are trimmed from "logs/". The indented comment starts with "#" after
  // trimming. "x#y" stays a pattern, and "!keep.tmp" is negated. That gives three ordinary
  // patterns.
  NewResult r = Load("# comment\r\n\r\n   *.tmp  \t\n\xc2\xa0logs/\xe3\x80\x80\n  # indented comment\nx#y\n"
                     "!keep.tmp\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.ig->Patterns.size(), 3u);
  EXPECT_EQ(r.ig->PatternsNon.size(), 1u);
  EXPECT_TRUE(Ignored(r, "a.tmp"));
  EXPECT_FALSE(Ignored(r, "keep.tmp"));
  EXPECT_TRUE(Ignored(r, "logs/a"));
  EXPECT_TRUE(Ignored(r, "x#y"));
  EXPECT_FALSE(Ignored(r, "x"));
  EXPECT_FALSE(Ignored(r, ".trvignore"));
}

TEST_F(IgnoreFile, EmptyAndCommentOnlyFilesIgnoreNothing) {
  for (const char* content : {"", "\n\n", "# a\n   \n#*\n"}) {
    SCOPED_TRACE(content);
    NewResult r = Load(content);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.ig->Patterns.empty());
    EXPECT_TRUE(r.ig->PatternsNon.empty());
    EXPECT_FALSE(Ignored(r, "a"));
  }
}

TEST_F(IgnoreFile, ByteOrderMarkStaysOnTheFirstPattern) {
  // U+FEFF is not treated as white space, so the mark stays in front of "a.txt" and only a name
  // that carries the same three bytes matches.
  NewResult r = Load("\xef\xbb\xbf" "a.txt\nb.txt\n");
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(Ignored(r, "a.txt"));
  EXPECT_TRUE(Ignored(r, "\xef\xbb\xbf" "a.txt"));
  EXPECT_TRUE(Ignored(r, "b.txt"));
}

TEST_F(IgnoreFile, LineLengthLimit) {
  // ReadFileLines accepts a 4095-byte line and rejects a 4096-byte one with its own error text.
  NewResult ok = Load(std::string(4095, 'x') + "\n");
  EXPECT_FALSE(ok.err) << ok.err.Text();
  NewResult bad = Load(std::string(4096, 'x') + "\n");
  EXPECT_EQ(bad.err.Text(), "Line length Exceeded");
}

TEST_F(IgnoreFile, FileErrors) {
  // The error of a missing file comes from the open, with ENOENT. In the second load, only the bad
  // line "[" is named in the message.
  NewResult r = New(dir_.path(), dir_.Sub(kFileNameTxt));
  EXPECT_EQ(r.err.Code(), ENOENT);
  EXPECT_EQ(r.ig, nullptr);
  r = Load("ok\n[\n");
  EXPECT_EQ(r.err.Text(), "[ invalid: syntax error in pattern");
}

TEST(Ignore, ConcurrentMatches) {
  NewResult r = NewIgnore("/r", {"*.tmp", "!keep*", "/build/"});
  ASSERT_FALSE(r.err);
  const Ignore& ig = *r.ig;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each make 2000 pairs of calls on the shared Ignore. The negated "keep*" must win
  // over "*.tmp" each time, and any wrong result bumps the atomic counter.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!ig.Match(under("/r/a" + std::to_string(i) + ".tmp")).matched) ++wrong;
        if (ig.Match(under("/r/keep" + std::to_string(i) + ".tmp")).matched) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zendry::ignore
