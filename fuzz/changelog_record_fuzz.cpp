// The change-log reader over arbitrary file contents. What must hold:
// - escaping a key and reading it back gives the key;
// - a log that loads, written back in compact form, loads to the same
//   entries;
// - opening never fails on content: a damaged log is set aside and the job
//   starts afresh, and what Open hands back is what the file held;
// - after Open the file on disk loads to the base Open returned.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "fuzz_util.h"
#include "base/env/env.h"
#include "sync/changelog/changelog.h"
#include "sync/changelog/tab.h"

namespace {

using namespace zendry;
using Listing = std::map<std::string, std::tuple<int64_t, int64_t, std::string>>;

Listing ToListing(const proto::EntryList& base) {
  Listing out;
  for (const auto& e : base) {
    FUZZ_CHECK(e != nullptr);
    // A replayed base holds each key once.
    FUZZ_CHECK(out.emplace(e->Key, std::make_tuple(e->Fsize, e->EditTime, e->Ino)).second);
  }
  return out;
}

void CheckEscape(std::string_view text) {
  const std::string esc = tab::Escape(text);
  FUZZ_CHECK(esc.find_first_of(std::string_view(" \t\n\r", 4)) == std::string::npos);
  auto u = tab::Unescape(esc);
  FUZZ_CHECK(!u.err);
  FUZZ_CHECK(u.text == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckEscape(input.substr(0, 256));

  fuzz::RemoveScratch("log", {".bak", ".new", ".damaged", ".bak.damaged"});
  const std::string path = fuzz::WriteScratch("log", input);

  changelog::LoadResult loaded = changelog::loadEntries(*env::Env::Default(), path);
  Listing want;
  if (!loaded.err) {
    want = ToListing(loaded.base);
    changelog::SaveResult saved = changelog::saveEntries(*env::Env::Default(), path + "-copy", loaded.base);
    FUZZ_CHECK(!saved.err);
    changelog::LoadResult again = changelog::loadEntries(*env::Env::Default(), saved.name);
    FUZZ_CHECK(!again.err);
    FUZZ_CHECK(ToListing(again.base) == want);
    fuzz::RemoveScratch("log-copy.new");
  } else {
    // Only content faults may be reported as damage; the file is readable.
    FUZZ_CHECK(loaded.damaged);
  }

  changelog::OpenResult opened = changelog::Open(path);
  FUZZ_CHECK(!opened.err);
  FUZZ_CHECK(opened.logger != nullptr);
  FUZZ_CHECK(ToListing(opened.base) == want);
  opened.logger.reset();
  changelog::LoadResult reread = changelog::loadEntries(*env::Env::Default(), path);
  if (want.empty()) {
    // An empty base leaves an empty (or no) log behind.
    FUZZ_CHECK(!reread.err || reread.err == Error::Sys(ENOENT));
    FUZZ_CHECK(reread.base.empty());
  } else {
    FUZZ_CHECK(!reread.err);
    FUZZ_CHECK(ToListing(reread.base) == want);
  }
  return 0;
}
