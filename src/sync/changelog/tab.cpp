/*
 * Escape maps space, tab, line feed, carriage return and backslash to backslash pairs, and
 * Unescape reads the pairs back in one left-to-right pass.
 */
#include "sync/changelog/tab.h"

#include <cerrno>

namespace zendry::tab {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case ' ': out += "\\w"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

UnescapeResult Unescape(std::string_view text2) {
  // With no backslash there is nothing to decode, so the text comes back as a copy.
  if (text2.find('\\') == std::string_view::npos) return {std::string(text2), {}};
  std::string out;
  out.reserve(text2.size());
  for (size_t i = 0; i < text2.size(); ++i) {
    const char c = text2[i];
    // A lone backslash at the very end has no letter after it and is kept as is.
    if (c != '\\' || i + 1 == text2.size()) {
      out += c;
      continue;
    }
    switch (text2[++i]) {
      case 'w': out += ' '; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // Partial output is dropped: the result is empty text with the error.
      default: return {"", Error::Sys(EINVAL)};
    }
  }
  return {std::move(out), {}};
}

}  // namespace zendry::tab
