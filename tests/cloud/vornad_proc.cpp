#include "vornad_proc.h"

namespace zendry::cloudtest {

std::string Vornad::Cat(const std::string& bucket, const std::string& key, bool* found) const {
  vornad_test::RunResult r = vornad_test::RunVornad({"cat", "--data", srv_.data(), bucket, key});
  if (found) *found = r.status == 0;
  return r.status == 0 ? r.out : std::string();
}

std::string Vornad::Ls(const std::string& bucket) const {
  return vornad_test::RunVornad({"ls", "--data", srv_.data(), bucket}).out;
}

}  // namespace zendry::cloudtest
