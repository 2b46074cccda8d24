// The FTP listing parsers (MLSD facts, Unix and DOS LIST lines) over
// arbitrary replies. The first byte picks MLSD (odd) or LIST (even); the
// rest is the listing. What must hold:
// - no entry's name holds a line feed, and each name is text of its own
//   line (never made up nor taken from a neighbour);
// - sizes are never negative.
// What may become a key is checked one level up (ftp_client_fuzz), where the
// storage filters names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "stg/ftp/listing.h"

using namespace zendry;

namespace {

// 2026-06-15 12:00:00 UTC: a fixed "now", so runs repeat.
constexpr int64_t kNow = 1781524800LL * 1000000000LL;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool mlsd = data[0] & 1;
  const std::string_view listing(reinterpret_cast<const char*>(data) + 1, size - 1);

  const ftp::Listing parsed = ftp::ParseListing(listing, mlsd, kNow);
  for (const ftp::ListEntry& e : parsed.entries) {
    FUZZ_CHECK(e.Name.find('\n') == std::string::npos);
    FUZZ_CHECK(e.Size >= 0);
  }

  // Each line on its own.
  size_t start = 0;
  while (start < listing.size()) {
    size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    const std::string_view line = listing.substr(start, nl - start);
    start = nl + 1;
    ftp::ListEntry e;
    const ftp::LineKind kind = mlsd ? ftp::ParseMlsdLine(line, &e) : ftp::ParseListLine(line, kNow, &e);
    if (kind != ftp::LineKind::Entry) continue;
    FUZZ_CHECK(line.find(e.Name) != std::string_view::npos);
    FUZZ_CHECK(e.Size >= 0);
  }
  return 0;
}
