/*
 * Builds one Windows command line from an argument list, quoting only where the runtime's
 * splitting would change an argument.
 */
#include "apps/zendrycli/cmdline.h"

namespace zendry::zendrycli {

namespace {

void appendQuoted(std::string& out, const std::string& arg) {
  // An empty argument must be quoted, or it would vanish.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are plain unless a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Doubled, so that the closing quote is not escaped.
  out.append(2 * backslashes, '\\');  // before the closing quote
  out += '"';
}

}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    appendQuoted(out, a);
  }
  return out;
}

}  // namespace zendry::zendrycli
