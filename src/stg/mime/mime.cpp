/*
 * Maps file extensions to content types and takes the extension from a key. The map is built once
 * from the generated rows, with two entries forced afterwards, and then only read. Lookups are
 * exact, so callers pass the lower-cased result of Ext.
 */
#include "stg/mime/mime.h"

#include <map>

#include "stg/mime/mime_table.h"

namespace zendry::mime {
namespace {

using Map = std::map<std::string, std::string, std::less<>>;

Map build() {
  Map m;
  // emplace keeps the first row when an extension repeats. The insert_or_assign calls after the
  // loop replace whatever the table gave .ipa and .ogg.
  for (size_t i = 0; i < kMimeRowCount; ++i) m.emplace(kMimeRows[i].ext, kMimeRows[i].type);
  m.insert_or_assign(".ipa", "application/octet-stream");
  m.insert_or_assign(".ogg", "application/ogg");
  return m;
}

const Map& mimes() {
  // A function-local static is initialised once, on first call; C++ makes that first
  // initialisation safe across threads.
  static const Map m = build();
  return m;
}

}  // namespace

std::string ContentType(std::string_view ext) {
  const Map& m = mimes();
  auto it = m.find(ext);
  return it == m.end() ? std::string() : it->second;
}

// Only the part after the last '/' counts, so a dot in a folder name is ignored: "dir.v2/README"
// leaves "README", which has no dot and gives "". Only ASCII A–Z are lowered.
std::string Ext(std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash != std::string_view::npos) key.remove_prefix(slash + 1);
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(key.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace zendry::mime
