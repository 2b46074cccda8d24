// The reader of the older per-pair data file and its conversion into a
// change log. What must hold: a data file that loads converts into a change
// log that replays to exactly the loaded keys, sizes and edit times.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/env/env.h"
#include "fuzz_util.h"
#include "sync/changelog/changelog.h"
#include "sync/changelog/v1/v1.h"

using namespace zendry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteScratch("data", input);
  changelog::v1::LoadResult loaded = changelog::v1::loadDataFile(*env::Env::Default(), path);
  if (loaded.err) return 0;

  fuzz::RemoveScratch("converted", {".bak", ".new", ".damaged", ".bak.damaged"});
  const std::string clname = fuzz::ScratchDir() + "/converted";
  // No identities are given: every identity is a random one.
  FUZZ_CHECK(!changelog::v1::saveChangeLog(*env::Env::Default(), clname, loaded.data, {}));

  changelog::LoadResult replayed = changelog::loadEntries(*env::Env::Default(), clname);
  if (replayed.err) {
    // Nothing recorded: the log was never written past its start.
    FUZZ_CHECK(replayed.base.empty());
  }
  std::map<std::string, std::pair<int64_t, int64_t>> want, got;
  // Keys no record can hold (the empty one) are left out of the conversion.
  for (const auto& [key, it] : loaded.data) {
    if (!key.empty()) want[key] = {it.fsize, it.editTime};
  }
  for (const auto& e : replayed.base) {
    FUZZ_CHECK(!e->Ino.empty());
    got[e->Key] = {e->Fsize, e->EditTime};
  }
  FUZZ_CHECK(got == want);
  return 0;
}
