/*
 * Table-driven tests of GlobMatch. The first test gives every pattern and name pair with its
 * expected result and expects no error. The second runs malformed patterns against "test" and
 * expects ErrBadPattern, compared by identity and by text, with matched false.
 */
#include "stg/ignore/glob.h"

#include <gtest/gtest.h>

namespace zendry::ignore {
namespace {

TEST(Glob, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matched;
  };
  // "**a" on "bba" needs backtracking: the second star widens one character at a time until "a"
  // lines up. The byte order mark case fails because its three bytes are kByte tokens that must
  // appear in the name.
  const Case cases[] = {
      {"test", "test", true},
      {"tes", "test", false},
      {"*", "test", true},
      {"*", "", true},
      {"t*t", "test", true},
      {"*st", "test", true},
      {"*x", "test", false},
      {"t??t", "test", true},
      {"t?t", "test", false},
      {"[st]est", "test", true},
      {"[^t]est", "test", false},
      {"[a-z]es[s-u]", "test", true},
      {"[z-a]est", "test", false},  // an empty range is no error, it just never matches
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "d/a.tmp", false},  // a star never takes a "/"
      {"?", "/", false},
      {"a\\b", "a\\b", true},      // the backslash is an ordinary byte
      {"[é]", "é", true},          // classes take whole UTF-8 characters
      {"?", "é", true},
      {"**a", "bba", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"!x", "!x", true},
      {"\xef\xbb\xbftest", "test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    GlobResult r = GlobMatch(c.pattern, c.name);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.matched, c.matched);
  }
}

TEST(Glob, MalformedPatterns) {
  // "[]a]" fails because "]" closes a class only after one item. "x*[" and "test[" show that
  // Compile rejects the pattern before any matching is tried.
  for (const char* p : {"[", "[a", "a[b", "[]", "[]a]", "[a-]", "[-a]", "[a-", "[^", "[^]",
                        "x*[", "[\xff]", "test[", "[a-b"}) {
    SCOPED_TRACE(p);
    GlobResult r = GlobMatch(p, "test");
    EXPECT_EQ(r.err, ErrBadPattern);
    EXPECT_EQ(r.err.Text(), "syntax error in pattern");
    EXPECT_FALSE(r.matched);
  }
}

}  // namespace
}  // namespace zendry::ignore
