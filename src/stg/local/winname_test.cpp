/*
 * Table-driven tests for two name checks. WindowsRefuses gives an empty string when an element is
 * accepted and a reason text otherwise. SameIgnoringCase is checked in both argument orders. Each
 * row carries a label that SCOPED_TRACE attaches to any failure, so a broken row is named in the
 * test output.
 */
#include "stg/local/winname.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zendry::local {
namespace {

// One WindowsRefuses row: `name` only labels the failure, and `held` is true when the element must
// come back with an empty reason.
struct NameCase {
  const char* name;
  std::string element;
  bool held;
};

TEST(WindowsRefusesTest, NameTable) {
  // The length rows count UTF-16 units, not bytes. A four-byte astral character takes two units,
  // so 254 'a' plus one astral is 256 units and is refused, while 253 plus one is 255 units and is
  // held.
  const NameCase cases[] = {
      {"plain", "a.txt", true},
      {"no extension", "README", true},
      {"leading dot", ".trvignore", true},
      {"inner dots and spaces", "a . b. c", true},
      {"leading space", " a", true},
      {"utf-8", "\xc3\xa4rger \xe2\x82\xac.txt", true},
      {"astral utf-8", "\xf0\x9f\x98\x80", true},
      {"colon", "a:b.txt", false},
      {"less", "a<b", false},
      {"greater", "a>b", false},
      {"quote", "say \"hi\"", false},
      {"bar", "a|b", false},
      {"question", "what?", false},
      {"star", "*.txt", false},
      {"backslash", "a\\b.txt", false},
      {"control 1",
       std::string("a\x01"
                   "b"),
       false},
      {"tab", "a\tb", false},
      {"control 31", std::string("a\x1f"), false},
      {"DEL is held", std::string("a\x7f"), true},
      {"trailing dot", "x.", false},
      {"trailing dots", "x..", false},
      {"trailing space", "x ", false},
      {"dot then space", "x. ", false},
      {"CON", "CON", false},
      {"con lower", "con", false},
      {"NUL with extension", "NUL.txt", false},
      {"nul two extensions", "nul.tar.gz", false},
      {"PRN", "Prn", false},
      {"AUX", "aux.c", false},
      {"COM1", "COM1", false},
      {"com9 extension", "com9.log", false},
      {"LPT5", "lpt5", false},
      {"COM superscript 1", "COM\xc2\xb9", false},
      {"LPT superscript 3", "lpt\xc2\xb3.txt", false},
      {"device then space", "CON .txt", false},
      {"COM0 is held", "COM0", true},
      {"COM10 is held", "COM10", true},
      {"LPT is held", "LPT", true},
      {"device inside a name", "CONSOLE", true},
      {"device as extension", "a.con", true},
      {"NULL is held", "NULL", true},
      {"not utf-8", "\xff\xfe", false},
      {"truncated utf-8", "a\xc3", false},
      {"overlong utf-8", "\xc0\xaf", false},
      {"surrogate in utf-8", "\xed\xa0\x80", false},
      {"255 units", std::string(255, 'a'), true},
      {"256 units", std::string(256, 'a'), false},
      {"254 units and an astral", std::string(254, 'a') + "\xf0\x9f\x98\x80", false},
      {"253 units and an astral", std::string(253, 'a') + "\xf0\x9f\x98\x80", true},
      {"255 two-byte characters",
       [] {
         // 255 two-byte characters make 510 bytes but only 255 UTF-16 units, so the element is
         // held: the byte count alone does not decide the limit.
         std::string s;
         for (int i = 0; i < 255; ++i) s += "\xc3\xa4";
         return s;
       }(),
       true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty reason means held; the reason is streamed with a failed expectation so the output
    // shows what the check objected to.
    const std::string why = WindowsRefuses(c.element);
    EXPECT_EQ(why.empty(), c.held) << why;
  }
}

// The reason texts are compared exactly: a colon names the character in quotes, a trailing dot and
// a device name each have a fixed wording.
TEST(WindowsRefusesTest, ReasonNamesTheCharacter) {
  EXPECT_EQ(WindowsRefuses("a:b"), "holds the character ':'");
  EXPECT_EQ(WindowsRefuses("x."), "ends with a dot");
  EXPECT_EQ(WindowsRefuses("nul.txt"), "is a reserved device name");
}

// One SameIgnoringCase row: `same` is the expected answer for the pair in either order.
struct CaseCase {
  const char* name;
  std::string_view a, b;
  bool same;
};

// Bytes that are not valid UTF-8 are expected to match only when identical, and a lone lead byte
// never matches a full two-byte letter.
TEST(SameIgnoringCaseTest, CaseTable) {
  const CaseCase cases[] = {
      {"equal", "a.txt", "a.txt", true},
      {"ascii", "a.TXT", "A.txt", true},
      {"length differs", "a.txt", "a.txt2", false},
      {"other letter", "a.txt", "b.txt", false},
      {"empty", "", "", true},
      {"digits and marks not folded", "a1_", "A1_", true},
      {"at sign is not a letter", "@", "`", false},
      {"latin-1", "\xc3\xa4rger", "\xc3\x84RGER", true},
      {"division sign", "\xc3\xb7", "\xc3\x97", false},
      {"y diaeresis", "\xc3\xbf", "\xc5\xb8", true},
      {"latin extended-a even pair", "\xc4\x81", "\xc4\x80", true},
      {"latin extended-a odd pair", "\xc5\x82", "\xc5\x81", true},
      {"dotless i", "\xc4\xb1", "\xc4\xb0", false},
      {"greek", "\xce\xb1\xce\xb2", "\xce\x91\xce\x92", true},
      {"greek final sigma", "\xcf\x82", "\xce\xa3", true},
      {"cyrillic", "\xd0\xb4\xd0\xb0", "\xd0\x94\xd0\x90", true},
      {"cyrillic io", "\xd1\x91", "\xd0\x81", true},
      {"different scripts", "a", "\xd0\xb0", false},
      {"bad bytes equal", "\xff", "\xff", true},
      {"bad bytes differ", "\xff", "\xfe", false},
      {"bad byte vs a letter", "\xc3", "\xc3\xa4", false},
  };
  for (const CaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders are checked so the comparison must be symmetric; a fold that maps only one
    // direction would fail here.
    EXPECT_EQ(SameIgnoringCase(c.a, c.b), c.same);
    EXPECT_EQ(SameIgnoringCase(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace zendry::local
