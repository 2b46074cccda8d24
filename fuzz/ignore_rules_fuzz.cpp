// The ignore-rule compiler and matcher. The input is pattern lines, a NUL,
// then a path relative to the root. What must hold:
// - the glob check and the compiler never crash, and a line either compiles
//   or is refused with an error;
// - runs of "/" in the path do not change the verdict;
// - a path outside the root is never ignored and says so;
// - once every ordinary pattern also stands negated, nothing is ignored;
// - reading the same lines from an ignore file behaves like the lines given
//   directly whenever no line needs trimming.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "stg/ignore/glob.h"
#include "stg/ignore/ignore.h"

using namespace zendry;

namespace {

constexpr char kRoot[] = "/fuzz/root";

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && out.size() < 64) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The negated form of an ordinary pattern line.
std::string Negated(const std::string& line) {
  return "!" + (line.starts_with("\\!") ? line.substr(1) : line);
}

bool Plain(const std::string& line) {
  if (line.empty() || line[0] == '#') return false;
  for (unsigned char c : line) {
    if (c <= ' ' || c >= 0x7f) return false;  // could be trimmed as white space
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [patternText, rel] =
      fuzz::SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::vector<std::string> lines = Lines(patternText);

  ignore::GlobResult g = ignore::GlobMatch(lines[0], rel);
  FUZZ_CHECK(!(g.matched && g.err));

  ignore::NewResult built = ignore::NewIgnore(kRoot, lines);
  FUZZ_CHECK((built.ig == nullptr) == static_cast<bool>(built.err));
  if (!built.ig) return 0;
  const ignore::Ignore& ig = *built.ig;
  FUZZ_CHECK(ig.Root == kRoot);

  const std::string path = std::string(kRoot) + "/" + std::string(rel);
  const ignore::MatchResult m = ig.Match(path);
  FUZZ_CHECK(!m.err);
  const ignore::MatchResult doubled = ig.Match(std::string(kRoot) + "//" + std::string(rel));
  FUZZ_CHECK(!doubled.err && doubled.matched == m.matched);
  const ignore::MatchResult outside = ig.Match("/fuzz/other/" + std::string(rel));
  FUZZ_CHECK(!outside.matched && outside.err == ignore::ErrNotUnderRoot);

  std::vector<std::string> withNegations = lines;
  bool allPlain = true;
  for (const std::string& line : lines) {
    if (!line.starts_with("!")) withNegations.push_back(Negated(line));
    allPlain = allPlain && Plain(line);
  }
  ignore::NewResult negated = ignore::NewIgnore(kRoot, withNegations);
  FUZZ_CHECK(!negated.err);
  FUZZ_CHECK(!negated.ig->Match(path).matched);
  FUZZ_CHECK(!negated.ig->Match(kRoot).matched);

  // Within the file reader's line limit, and every line kept by Lines.
  if (allPlain && patternText.size() < 4000 && lines.size() < 64) {
    const std::string file = fuzz::WriteScratch(".trvignore", patternText);
    ignore::NewResult fromFile = ignore::New(kRoot, file);
    FUZZ_CHECK(!fromFile.err);
    FUZZ_CHECK(fromFile.ig->Match(path).matched == m.matched);
  }
  return 0;
}
