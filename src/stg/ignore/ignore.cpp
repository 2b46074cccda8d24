#include "stg/ignore/ignore.h"


#include <cerrno>
#include <cstdint>

#include "base/env/path.h"
#include "base/ioutil/ioutil.h"
#include "stg/ignore/glob.h"
#include "stg/ignore/utf8.h"

namespace zendry::ignore {

const Error ErrNotUnderRoot = Error::New("the path is not under root path");

namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims leading and trailing Unicode white space; a byte that is not UTF-8
// stops the trimming.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    const char32_t r = DecodeRune(s, &len);
    if (!IsSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last character starts at most 3 bytes before the end.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len;
    const char32_t r = DecodeRune(s.substr(start), &len);
    if (len != s.size() - start || !IsSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

// A "/"-separated path with "." and ".." elements resolved, runs of "/"
// collapsed and no trailing "/" (except for "/" itself); "" gives ".".
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // nothing
    } else if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
    } else {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

struct AbsResult {
  std::string path;
  Error err;
};

// The absolute form of `p`: joined to the working folder when relative, cleaned.
AbsResult Abs(std::string_view p) {
  env::PathResult abs = env::AbsolutePath(p);
  return {std::move(abs.path), std::move(abs.err)};
}

// The tested form of `path`: what follows `root`, runs of "/" collapsed,
// exactly one "/" in front. A byte that is not UTF-8 becomes U+FFFD so that
// "*" and "." still match it (RE2 matches nothing on such a byte).
std::string pathConvert(std::string_view rest) {
  std::string out = "/";
  for (const char c : rest) {
    if (c == '/' && out.back() == '/') continue;
    out += c;
  }
  return ValidUtf8(out);
}

Error Invalid(std::string_view line, std::string_view why) {
  return Error::New(std::string(line) + " invalid: " + std::string(why));
}

}  // namespace

std::string replace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '*') {
      out += "\\*";
      ++i;
    } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      out += ".*";
      ++i;
    } else if (s[i] == '*') {
      out += "[^/]*";
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string patternConvert(std::string_view pattern) {
  std::string s;
  for (const char c : pattern) {
    if (c == '.' || c == '$' || c == '+') s += '\\';
    s += c;
  }
  const bool dirOnly = !s.empty() && s.back() == '/';
  if (!s.empty() && s[0] == '/') {
    s = "\\A" + s;
  } else {
    s = "(**/)?" + s;
  }
  s += dirOnly ? "**" : "(/**)?";
  // No "." or ".." element is left after the escaping, so cleaning only
  // collapses runs of "/".
  return replace(CleanPath(s));
}

NewResult NewIgnore(std::string_view root, const std::vector<std::string>& patterns) {
  AbsResult abs = Abs(root);
  if (abs.err) return {nullptr, abs.err};
  auto ig = std::make_unique<Ignore>();
  ig->Root = std::move(abs.path);
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const std::string& line : patterns) {
    // The glob check only asks whether the line is well formed.
    if (GlobResult g = GlobMatch(line, "test"); g.err) return {nullptr, Invalid(line, g.err.Text())};
    const bool negated = !line.empty() && line[0] == '!';
    std::string_view body = line;
    if (negated) {
      body.remove_prefix(1);
    } else if (body.starts_with("\\!")) {
      body.remove_prefix(1);
    }
    auto re = std::make_unique<const RE2>(patternConvert(body), opts);
    if (!re->ok()) return {nullptr, Invalid(line, re->error())};
    (negated ? ig->PatternsNon : ig->Patterns).push_back(std::move(re));
  }
  return {std::move(ig), {}};
}

NewResult New(std::string_view root, const std::string& fname) {
  ioutil::LinesResult read = ioutil::ReadFileLines(fname, 0);
  if (read.err) return {nullptr, read.err};
  std::vector<std::string> patterns;
  for (const std::string& raw : read.lines) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    patterns.emplace_back(line);
  }
  return NewIgnore(root, patterns);
}

MatchResult Ignore::Match(std::string_view path) const {
  if (!path.starts_with(Root)) return {false, ErrNotUnderRoot};
  const std::string tested = pathConvert(path.substr(Root.size()));
  for (const auto& re : PatternsNon) {
    if (RE2::PartialMatch(tested, *re)) return {false, {}};
  }
  for (const auto& re : Patterns) {
    if (RE2::PartialMatch(tested, *re)) return {true, {}};
  }
  return {false, {}};
}

}  // namespace zendry::ignore
