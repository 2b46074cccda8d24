/*
 * Reads the test server's state: Connections counts the distinct connection ids in the request
 * log, and Cat and Ls run the vornad tool against the server's data folder.
 */
#include "vornad_proc.h"

#include <set>
#include <sstream>

namespace zendry::cloudtest {

int Vornad::Connections() const {
  std::set<std::string> seen;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.rfind(" conn=");
    // The id is everything after the six-character marker, and the set counts a repeated id only
    // once.
    if (at != std::string::npos) seen.insert(line.substr(at + 6));
  }
  return static_cast<int>(seen.size());
}

std::string Vornad::Cat(const std::string& bucket, const std::string& key, bool* found) const {
  vornad_test::RunResult r = vornad_test::RunVornad({"cat", "--data", srv_.data(), bucket, key});
  if (found) *found = r.status == 0;
  return r.status == 0 ? r.out : std::string();
}

std::string Vornad::Ls(const std::string& bucket) const {
  return vornad_test::RunVornad({"ls", "--data", srv_.data(), bucket}).out;
}

}  // namespace zendry::cloudtest
