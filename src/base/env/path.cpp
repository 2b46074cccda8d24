/*
 * Builds cleaned absolute paths: AbsolutePath rejects empty or NUL-holding input, keeps a rooted
 * path or has MakeAbsolute join it to what it is relative to, then CleanAbsolute normalizes it.
 */
#include "base/env/path.h"

#include <cerrno>
#include <vector>

namespace zendry::env {

std::string CleanAbsolute(std::string_view abs) {
  const size_t root = RootLength(abs);
  // The root is copied with backslashes turned into "/"; the elements after it split on either
  // separator.
  std::string out(abs.substr(0, root));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> parts;
  size_t i = root;
  while (i < abs.size()) {
    while (i < abs.size() && (abs[i] == '/' || abs[i] == '\\')) ++i;
    size_t j = i;
    while (j < abs.size() && abs[j] != '/' && abs[j] != '\\') ++j;
    const std::string_view el = abs.substr(i, j - i);
    if (el == "..") {
      // A ".." with nothing left to drop is ignored, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j;
  }
  // Joined with single "/": "/a//./b/../c/" becomes "/a/c"; with no elements only the root
  // remains.
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

PathResult AbsolutePath(std::string_view path) {
  if (path.empty()) return {"", Error::Sys(EINVAL, "empty folder path")};
  if (path.find('\0') != std::string_view::npos) {
    return {"", Error::Sys(EINVAL, "folder path holds a NUL byte")};
  }
  // Rooted paths skip the platform call.
  if (RootLength(path) > 0) return {CleanAbsolute(path), {}};
  PathResult abs = MakeAbsolute(path);
  if (abs.err) return abs;
  return {CleanAbsolute(abs.path), {}};
}

}  // namespace zendry::env
