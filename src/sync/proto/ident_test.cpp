#include "sync/proto/ident.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zendry::proto {
namespace {

// Lengths around the inline limit (23) and well past it, with bytes that
// a C string would cut (NUL) or a signed char would turn negative.
std::vector<std::string> samples() {
  std::vector<std::string> out;
  for (size_t n : {0, 1, 15, 16, 22, 23, 24, 25, 256}) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + n) % 256));
    out.push_back(s);
  }
  return out;
}

TEST(Ident, HoldsEveryLengthAndByte) {
  for (const std::string& s : samples()) {
    SCOPED_TRACE(s.size());
    Ident id(s);
    EXPECT_EQ(id.size(), s.size());
    EXPECT_EQ(id.view(), s);
    EXPECT_EQ(id.empty(), s.empty());
    EXPECT_EQ(id.str(), s);
  }
}

TEST(Ident, CopiesAndMovesBetweenInlineAndHeap) {
  const auto all = samples();
  for (const std::string& a : all) {
    for (const std::string& b : all) {
      SCOPED_TRACE(std::to_string(a.size()) + " <- " + std::to_string(b.size()));
      Ident x(a), y(b);
      x = y;  // copy: both keep the text
      EXPECT_EQ(x, b);
      EXPECT_EQ(y, b);
      Ident z(a);
      z = std::move(x);  // move: the source is left empty, never shared
      EXPECT_EQ(z, b);
      EXPECT_TRUE(x.empty());  // NOLINT: a moved-from Ident is empty
      Ident w(std::move(z));
      EXPECT_EQ(w, b);
      w.assign(w.view().substr(w.size() / 2));  // a view of itself
      EXPECT_EQ(w, b.substr(b.size() / 2));
      w = w;  // NOLINT: self-assignment keeps the text
      EXPECT_EQ(w, b.substr(b.size() / 2));
    }
  }
}

TEST(Ident, ComparesAsBytes) {
  // Unsigned byte order, a proper prefix first, across the inline limit.
  const std::string big(30, 'a');
  EXPECT_LT(Ident("a"), Ident("b"));
  EXPECT_LT(Ident("a"), Ident("\xff"));
  EXPECT_LT(Ident(big.substr(0, 23)), Ident(big));
  EXPECT_EQ(Ident(big), big);
  EXPECT_NE(Ident(big), big.substr(1));
  EXPECT_EQ(Ident(std::string("a\0b", 3)).size(), 3u);
}

}  // namespace
}  // namespace zendry::proto
