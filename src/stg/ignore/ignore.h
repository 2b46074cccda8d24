// Ignore rules: the patterns a user lists in ".trvignore" (or
// ".trvignore.txt") in the root of a synchronised folder to keep files out of
// every synchronisation. Each pattern line becomes a regular expression (RE2
// syntax); a path under the root is ignored when an ordinary pattern is found
// in it and no negated ("!") pattern is.
//
// Typical use, once per listing of folder `dir`:
//
//   ignore::NewResult r = ignore::New(dir, dir + "/" + ignore::kFileName);
//   if (r.err) r = ignore::New(dir, dir + "/" + ignore::kFileNameTxt);
//   const ignore::Ignore* rules = r.err ? nullptr : r.ig.get();
//   ...
//   if (rules && rules->Match(path).matched) skip path;  // error: not ignored
//
// Pattern lines (after trimming white space; blank and "#" lines dropped):
//   *.tmp      any element ending in .tmp, anywhere, and all below it
//   logs       any path containing "logs" at the start of an element
//   dir/       everything below an element named dir
//   /build/    everything below the root's build folder
//   !keep.txt  never ignore what this matches, wherever it stands in the file
//   \!x        an ordinary pattern starting with a literal "!"
// "*" matches within one path element, "**" across elements; ".", "$" and
// "+" are literal; other regular-expression syntax keeps its meaning. Only a
// leading "/" anchors (at the root); nothing anchors the end, so "logs" also
// matches "/catalogs.txt". Matching is case-sensitive and byte-exact.
//
// An Ignore is immutable once built: Match may be called from several
// threads at once.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace zendry::ignore {

// The two names of the ignore file, tried in this order.
inline constexpr char kFileName[] = ".trvignore";
inline constexpr char kFileNameTxt[] = ".trvignore.txt";

// Match of a path that does not begin with Root: "the path is not under root
// path". Compared by identity.
extern const Error ErrNotUnderRoot;

struct MatchResult {
  bool matched = false;  // true: the path is ignored
  Error err;             // ErrNotUnderRoot, else none
};

class Ignore {
 public:
  std::string Root;                                     // absolute, cleaned root folder
  std::vector<std::unique_ptr<const RE2>> Patterns;     // ordinary patterns, file order
  std::vector<std::unique_ptr<const RE2>> PatternsNon;  // negated patterns, file order

  // Whether `path`, a full path under Root as the folder walk produces it
  // (Root + "/" + relative path, or Root itself), is ignored. The part after
  // Root is tested with runs of "/" collapsed and one "/" in front ("/" for
  // Root itself): a negated pattern found in it gives false; else an ordinary
  // pattern found in it gives true; else false. A path that does not begin
  // with Root (plain byte comparison) gives false with ErrNotUnderRoot.
  MatchResult Match(std::string_view path) const;
};

struct NewResult {
  std::unique_ptr<const Ignore> ig;  // set exactly when err is none
  Error err;
};

// Reads the ignore file `fname` (lines of at most 4095 bytes), trims each line
// of leading and trailing Unicode white space, drops empty lines and lines
// starting with "#", and builds the rules with NewIgnore. Errors: the file's
// open or read error unchanged (ioutil::ReadFileLines: "Line length Exceeded"
// for an over-long line), or NewIgnore's error.
NewResult New(std::string_view root, const std::string& fname);

// Builds the rules from pattern lines, in order. Root is the absolute form of
// `root` (relative to the working folder, cleaned). Fails on the first bad
// line with "<line> invalid: <reason>": the line is not a well-formed shell
// glob ("syntax error in pattern": an unclosed "[" class, a bad range), or its
// expression does not compile (RE2's error text).
NewResult NewIgnore(std::string_view root, const std::vector<std::string>& patterns);

// The regular expression of one pattern (without its "!"), exposed for tests:
// ".", "$", "+" escaped; anchored with "\A" when rooted, else "(**/)?" in
// front; "**" appended after a final "/", else "(/**)?"; runs of "/"
// collapsed; then stars replaced (replace).
std::string patternConvert(std::string_view pattern);
// Star replacement: "\*" stays, "**" becomes ".*", "*" becomes "[^/]*".
std::string replace(std::string_view s);

}  // namespace zendry::ignore
