// The configuration reader (JSON with "#" comments) and the settings loader
// over arbitrary file contents. What must hold:
// - comments are gone after TrimComments;
// - a configuration that decodes, written out by Marshal and read again the
//   way the service reads zendry.conf, gives the same configuration;
// - the settings view taken from it, put back and taken again, is unchanged
//   (the destination address re-encodes to an equivalent one);
// - Quote of any bytes is a JSON string, and of valid UTF-8 reads back as it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_util.h"
#include "service/cc/config/config.h"
#include "service/zendry/config.h"
#include "service/zendry/settings.h"

namespace zendry {
namespace {

auto Fields(const zendry::Config& c) {
  std::vector<std::tuple<std::string, std::string, int32_t, int32_t>> tasks;
  for (const auto& t : c.Tasks) {
    FUZZ_CHECK(t != nullptr);
    tasks.emplace_back(t->Src, t->Dest, t->Deletable, t->SyncDuration);
  }
  return std::make_tuple(tasks, c.AccessKey, c.SecretKey, c.ReportMode, c.DebugLevel, c.UpHost,
                         c.RsHost);
}

auto Fields(const zendry::Settings& s) {
  return std::make_tuple(s.Dest, s.AccessKey, s.SecretKey,
                         s.SyncDir, s.ReportMode, s.DebugLevel);
}

// Reads text the way LoadFile reads zendry.conf.
Error Load(std::string_view text, zendry::Config* out) {
  auto parsed = config::Parse(config::TrimComments(text));
  if (parsed.err) return parsed.err;
  return DecodeJson(parsed.json, *out, "");
}

// Quote gives a JSON string for any bytes; `exact`: the text is valid UTF-8
// and must read back unchanged.
void CheckQuote(std::string_view text, bool exact) {
  auto parsed = config::Json::parse(zendry::Quote(text), nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_string());
  if (exact) FUZZ_CHECK(parsed.get<std::string>() == text);
}

void FuzzOne(std::string_view input) {
  FUZZ_CHECK(config::TrimComments(input).find('#') == std::string::npos);
  CheckQuote(input.substr(0, 512), false);

  zendry::Config c;
  if (Load(input, &c)) return;
  const std::string written = zendry::Marshal(c);
  zendry::Config again;
  FUZZ_CHECK(!Load(written, &again));
  FUZZ_CHECK(Fields(again) == Fields(c));
  FUZZ_CHECK(zendry::Marshal(again) == written);

  const zendry::Settings s = zendry::NewSettings(c);
  zendry::Config updated = c;
  zendry::UpdateAppSettings(s, updated);
  FUZZ_CHECK(Fields(zendry::NewSettings(updated)) == Fields(s));
  zendry::Config reread;
  FUZZ_CHECK(!Load(zendry::Marshal(updated), &reread));
  FUZZ_CHECK(Fields(zendry::NewSettings(reread)) == Fields(s));

  // Decoded JSON strings are valid UTF-8.
  for (const auto& t : c.Tasks) CheckQuote(t->Src, true);
}

}  // namespace
}  // namespace zendry

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zendry::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
