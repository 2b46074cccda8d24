#include "stg/ignore/glob.h"

#include "stg/ignore/utf8.h"

#include <cstdint>
#include <vector>

namespace zendry::ignore {

const Error ErrBadPattern = Error::New("syntax error in pattern");

namespace {

struct Token {
  enum Kind { kByte, kAny, kClass, kStar };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  char byte = 0;                                     // kByte
  bool negated = false;                              // kClass
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
};

// One class item (lo or hi of a range) at the front of `p`; false when the
// class ends there or the byte is not UTF-8.
bool ClassChar(std::string_view* p, char32_t* r) {
  if (p->empty() || (*p)[0] == '-' || (*p)[0] == ']') return false;
  size_t len;
  *r = DecodeRune(*p, &len);
  if (*r == kRuneError && len == 1) return false;
  p->remove_prefix(len);
  return !p->empty();  // a class must be closed after its last item
}

// Splits the pattern into tokens; false when it is malformed.
bool Compile(std::string_view p, std::vector<Token>* out) {
  while (!p.empty()) {
    const char c = p[0];
    if (c == '*') {
      out->emplace_back(Token::kStar);
      p.remove_prefix(1);
    } else if (c == '?') {
      out->emplace_back(Token::kAny);
      p.remove_prefix(1);
    } else if (c == '[') {
      Token t(Token::kClass);
      p.remove_prefix(1);
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      for (;;) {
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        char32_t lo, hi;
        if (!ClassChar(&p, &lo)) return false;
        hi = lo;
        if (p[0] == '-') {
          p.remove_prefix(1);
          if (!ClassChar(&p, &hi)) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
      out->push_back(std::move(t));
    } else {
      Token t(Token::kByte);
      t.byte = c;
      out->push_back(std::move(t));
      p.remove_prefix(1);
    }
  }
  return true;
}

// Whether token `t` (not a star) matches at the front of `s`; *len is the
// byte count it takes.
bool MatchOne(const Token& t, std::string_view s, size_t* len) {
  if (s.empty()) return false;
  if (t.kind == Token::kByte) {
    *len = 1;
    return s[0] == t.byte;
  }
  if (s[0] == '/') return false;
  const char32_t r = DecodeRune(s, len);
  if (t.kind == Token::kAny) return true;
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) in = in || (lo <= r && r <= hi);
  return in != t.negated;
}

}  // namespace

GlobResult GlobMatch(std::string_view pattern, std::string_view name) {
  std::vector<Token> toks;
  if (!Compile(pattern, &toks)) return {false, ErrBadPattern};
  // Greedy matching with backtracking to the last star; a star never takes a "/".
  size_t p = 0, s = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (s < name.size()) {
    size_t len = 0;
    if (p < toks.size() && toks[p].kind == Token::kStar) {
      starP = p++;
      starS = s;
    } else if (p < toks.size() && MatchOne(toks[p], name.substr(s), &len)) {
      s += len;
      ++p;
    } else if (starP != std::string_view::npos && name[starS] != '/') {
      DecodeRune(name.substr(starS), &len);
      starS += len;
      s = starS;
      p = starP + 1;
    } else {
      return {false, {}};
    }
  }
  while (p < toks.size() && toks[p].kind == Token::kStar) ++p;
  return {p == toks.size(), {}};
}

}  // namespace zendry::ignore
