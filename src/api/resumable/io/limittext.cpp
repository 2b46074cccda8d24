/*
 * Turns the duration and rate text of the options and config into numbers, and lays the numeric
 * limit settings over a Limits. Both parsers work the same way. leadingNumber takes the digits off
 * the front, and what remains must be exactly one known unit. The product is bounded before it is
 * written, so a refused text leaves *out untouched, and the error quotes the whole text.
 */
#include "api/resumable/io/limittext.h"

#include <string>

namespace zendry::api::resumable::io {

namespace {

using std::chrono::milliseconds;

// 30 days in milliseconds, 2,592,000,000: the largest duration ParseDuration accepts.
constexpr int64_t kMaxMillis = int64_t{30} * 24 * 3600 * 1000;
// 2^40 bytes a second; with "G" this admits up to 1024G.
constexpr int64_t kMaxRate = int64_t{1} << 40;

// The leading decimal digits of `text` as a number (at most 15 digits, so
// any unit multiplies it without overflow); the rest is left in `text`.
bool leadingNumber(std::string_view* text, int64_t* n) {
  size_t i = 0;
  *n = 0;
  while (i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9') {
    // A sixteenth digit refuses the text instead of reading on, so "9999999999999999" fails here.
    if (i == 15) return false;
    *n = *n * 10 + ((*text)[i] - '0');
    ++i;
  }
  // No digit at the front refuses the text, as with "", "s", "-5s" or " 5".
  if (i == 0) return false;
  text->remove_prefix(i);
  return true;
}

Error badText(std::string_view text, const char* expected) {
  return Error::New("\"" + std::string(text) + "\" is not " + expected);
}

}  // namespace

Error ParseDuration(std::string_view text, milliseconds* out) {
  constexpr const char* kExpected = "a duration above zero and up to 30 days (such as 90s, 2m, 1h, 500ms)";
  std::string_view rest = text;
  int64_t n = 0;
  if (!leadingNumber(&rest, &n)) return badText(text, kExpected);
  int64_t unit = 0;
  // An empty rest is a bare number of seconds. Units are matched whole and case-sensitively, so
  // "5sec", "5 s" and "1.5s" all reach the error.
  if (rest.empty() || rest == "s") {
    unit = 1000;
  } else if (rest == "ms") {
    unit = 1;
  } else if (rest == "m") {
    unit = 60 * 1000;
  } else if (rest == "h") {
    unit = 3600 * 1000;
  } else {
    return badText(text, kExpected);
  }
  // Dividing the limit by the unit keeps the check itself from overflowing. For "h", 2592000000 /
  // 3600000 = 720, so "720h" passes and "721h" is refused; the multiplication below runs only
  // within that bound.
  if (n == 0 || n > kMaxMillis / unit) return badText(text, kExpected);
  *out = milliseconds(n * unit);
  return {};
}

Error ParseRate(std::string_view text, int64_t* out) {
  constexpr const char* kExpected = "a rate in bytes a second from 1 to 1T (such as 16384, 16k, 2M)";
  std::string_view rest = text;
  int64_t n = 0;
  if (!leadingNumber(&rest, &n)) return badText(text, kExpected);
  int64_t unit = 0;
  if (rest.empty()) {
    unit = 1;
  } else if (rest == "k" || rest == "K") {
    unit = int64_t{1} << 10;
  } else if (rest == "M") {
    unit = int64_t{1} << 20;
  } else if (rest == "G") {
    unit = int64_t{1} << 30;
  } else {
    return badText(text, kExpected);
  }
  // For "G", 2^40 / 2^30 = 1024, so "1024G" gives 1 TiB and "1025G" is refused; zero is refused in
  // every unit.
  if (n == 0 || n > kMaxRate / unit) return badText(text, kExpected);
  *out = n * unit;
  return {};
}

Limits Apply(const LimitSettings& s, Limits base) {
  // Only values above zero replace the base, so 0 or a negative value keeps what base had; fields
  // of Limits without a setting pass through unchanged.
  if (s.requestTimeout > 0) base.requestBase = std::chrono::seconds(s.requestTimeout);
  if (s.stallTimeout > 0) base.stall = std::chrono::seconds(s.stallTimeout);
  if (s.minRate > 0) base.floorRate = s.minRate;
  return base;
}

}  // namespace zendry::api::resumable::io
