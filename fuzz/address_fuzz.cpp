// The form and query decoders and the three address parsers ("local:",
// "ftp://", "vorna:"), all fed the same input. What must hold:
// - a decoded form, encoded again, decodes to the same form, and escaping
//   any text then unescaping it gives the text;
// - numbers read by the converters fit the bits asked for and print back
//   to what was read;
// - each address that decodes re-encodes to an equivalent one: encoding its
//   parts (every byte escaped where escapes are allowed) and decoding that
//   gives the same parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/formutil/form.h"
#include "base/formutil/strconv/strconv.h"
#include "fuzz_util.h"
#include "stg/ftp/address.h"
#include "stg/local/local.h"
#include "stg/vorna/address.h"

using namespace zendry;

namespace {

void CheckForm(std::string_view text) {
  formutil::ParseQueryResult q = formutil::ParseQuery(text);
  // Also with an error, the pairs that were read round-trip.
  formutil::ParseQueryResult again = formutil::ParseQuery(formutil::EncodeQuery(q.form));
  FUZZ_CHECK(!again.err);
  FUZZ_CHECK(again.form == q.form);

  std::string out;
  Error err;
  FUZZ_CHECK(formutil::QueryUnescape(formutil::QueryEscape(text), &out, &err));
  FUZZ_CHECK(out == text);
}

void CheckNumbers(std::string_view text) {
  for (int bits : {8, 16, 32, 64}) {
    strconv::IntResult i = strconv::ParseInt(text, bits);
    if (!i.err) {
      if (bits < 64) FUZZ_CHECK(i.value >= -(int64_t{1} << (bits - 1)) && i.value < (int64_t{1} << (bits - 1)));
      FUZZ_CHECK(strconv::ParseInt(std::to_string(i.value), bits).value == i.value);
    }
    strconv::UintResult u = strconv::ParseUint(text, bits);
    if (!u.err) {
      if (bits < 64) FUZZ_CHECK(u.value < (uint64_t{1} << bits));
      FUZZ_CHECK(strconv::ParseUint(std::to_string(u.value), bits).value == u.value);
    }
  }
}

// Every byte as %XX, except those listed in `keep`.
std::string EscapeAll(std::string_view s, std::string_view keep = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void CheckFtp(std::string_view text) {
  ftp::ParseResult p = ftp::Parse(text);
  if (p.err) return;
  FUZZ_CHECK(p.host.find('/') == std::string::npos);
  FUZZ_CHECK(p.host.find(':') != std::string::npos);
  FUZZ_CHECK(!p.path.empty());
  const std::string again = "ftp://" + EscapeAll(p.user) + ":" + EscapeAll(p.pass) + "@" + p.host +
                            EscapeAll(p.path, "/");
  ftp::ParseResult q = ftp::Parse(again);
  FUZZ_CHECK(!q.err);
  FUZZ_CHECK(q.user == p.user && q.pass == p.pass && q.host == p.host && q.path == p.path);
}

void CheckLocal(std::string_view text) {
  local::ParseResult p = local::Parse(text);
  if (p.err) return;
  const std::string again =
      "local:" + formutil::EncodeQuery({{"base", {p.cfg.Root}}, {"symlink", {p.cfg.SymlinkMode}}});
  local::ParseResult q = local::Parse(again);
  FUZZ_CHECK(!q.err);
  FUZZ_CHECK(q.cfg.Root == p.cfg.Root && q.cfg.SymlinkMode == p.cfg.SymlinkMode);
}

void CheckVorna(std::string_view text) {
  vorna::ConfigExResult p = vorna::Parse(text);
  if (p.err) return;
  vorna::ConfigExResult q = vorna::Parse(p.cfg.Encode());
  FUZZ_CHECK(!q.err);
  FUZZ_CHECK(q.cfg == p.cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckForm(input);
  CheckNumbers(input.substr(0, 40));
  // The input as it stands (it may carry its own scheme) and after each one.
  CheckFtp(input);
  CheckFtp("ftp://" + std::string(input));
  CheckLocal(input);
  CheckLocal("local:" + std::string(input));
  CheckVorna(input);
  CheckVorna("vorna:" + std::string(input));
  return 0;
}
