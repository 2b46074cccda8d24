#include "stg/ftp/listing.h"

#include <array>
#include <cctype>
#include <optional>

#include "sync/proto/proto.h"

namespace zendry::ftp {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 86400;  // seconds

// A moment as seconds since 1970-01-01 UTC and nanoseconds into that
// second. Seconds reach far beyond the years a listing can write, so no
// sum below overflows; EditTimeOf clamps what EditTime cannot hold.
struct Moment {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 <= nsec < kSecond
};

// A calendar day (seconds of its midnight) plus a clock (nanoseconds since
// midnight, below a day and a second) less a zone's offset (seconds).
Moment at(int64_t day, int64_t clockNs, int64_t offsetSec = 0) {
  return {day + clockNs / kSecond - offsetSec, clockNs % kSecond};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a run of digits; -1 when `s` is not one or would overflow.
int64_t number(std::string_view s) {
  if (!allDigits(s) || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// `s` without trailing dots, with ASCII and Latin-1 upper-case letters
// (as UTF-8) made lower-case.
std::string foldMonth(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (size_t i = 0; i < out.size(); i++) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      out[i] = static_cast<char>(std::tolower(c));
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
      i++;
    }
  }
  return out;
}

// 1 to 12 for a month abbreviation (or short name) of English or another
// language whose `ls` is met on servers, else 0. Only texts that name the
// same month in every language listed are here: Croatian "lis" (October)
// is Polish and Czech November, Croatian "lip" (June) Polish July, so
// neither is read.
int monthOf(std::string_view s) {
  struct Name {
    std::string_view text;
    int month;
  };
  static constexpr Name kNames[] = {
      {"jan", 1},  {"janv", 1},  {"ene", 1},  {"gen", 1},  {"sty", 1},
      {"feb", 2},  {"févr", 2},  {"fevr", 2}, {"fév", 2},  {"fev", 2},  {"lut", 2},
      {"mar", 3},  {"mär", 3},   {"mrz", 3},  {"märz", 3}, {"mars", 3}, {"mrt", 3},
      {"apr", 4},  {"avr", 4},   {"abr", 4},  {"kwi", 4},
      {"may", 5},  {"mai", 5},   {"mag", 5},  {"mei", 5},  {"maj", 5},
      {"jun", 6},  {"juin", 6},  {"juni", 6}, {"giu", 6},  {"cze", 6},
      {"jul", 7},  {"juil", 7},  {"juli", 7}, {"lug", 7},
      {"aug", 8},  {"août", 8},  {"aout", 8}, {"ago", 8},  {"sie", 8},
      {"sep", 9},  {"sept", 9},  {"set", 9},  {"wrz", 9},
      {"oct", 10}, {"okt", 10},  {"ott", 10}, {"out", 10}, {"paź", 10},
      {"nov", 11},
      {"dec", 12}, {"déc", 12},  {"dez", 12}, {"dic", 12}, {"des", 12}, {"gru", 12},
  };
  if (s.empty() || s.size() > 8) return 0;
  const std::string folded = foldMonth(s);
  for (const Name& n : kNames) {
    if (folded == n.text) return n.month;
  }
  return 0;
}

// "YYYYMMDDHHMMSS" with an optional ".fraction" (a leap second ":60" is
// the first second of the next minute), as an EditTime.
bool parseMlsdTime(std::string_view v, int64_t* out) {
  std::string_view frac;
  if (size_t dot = v.find('.'); dot != std::string_view::npos) {
    frac = v.substr(dot + 1);
    v = v.substr(0, dot);
  }
  if (v.size() != 14 || !allDigits(v)) return false;
  auto field = [&](size_t pos, size_t len) { return static_cast<int>(number(v.substr(pos, len))); };
  Moment t{UtcSeconds(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2)), 0};
  if (!frac.empty()) {
    if (!allDigits(frac)) return false;
    int64_t scale = kSecond;
    for (size_t i = 0; i < frac.size() && i < 9; i++) {
      scale /= 10;
      t.nsec += (frac[i] - '0') * scale;
    }
  }
  *out = proto::EditTimeOf(t.sec, t.nsec);
  return true;
}

struct Token {
  std::string_view text;
  size_t end;  // offset just past the token in the line
};

std::vector<Token> tokens(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i == line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    out.push_back({line.substr(i, j - i), j});
    i = j;
  }
  return out;
}

EntryKind kindOfMode(char c) {
  switch (c) {
    case '-': return EntryKind::File;
    case 'd': return EntryKind::Folder;
    case 'l': return EntryKind::Link;
    default: return EntryKind::Other;
  }
}

bool looksLikeMode(std::string_view s) {
  if (s.size() < 10) return false;
  for (char c : s.substr(1, 9)) {
    if (std::string_view("rwxsStTlL-").find(c) == std::string_view::npos) return false;
  }
  return std::string_view("-dlpscbD").find(s[0]) != std::string_view::npos;
}

// The year of a moment given in seconds since 1970-01-01 UTC (the inverse
// of the day count of UtcSeconds).
int yearOf(int64_t sec) {
  int64_t z = floorDiv(sec, kDay) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// A clock "HH:MM", "HH:MM:SS" or "HH:MM:SS.fraction" (24 hours): the
// nanoseconds since midnight, or -1.
int64_t clockOf(std::string_view s) {
  if (s.size() < 5 || s[2] != ':') return -1;
  const int64_t h = number(s.substr(0, 2)), m = number(s.substr(3, 2));
  if (h < 0 || h > 23 || m < 0 || m > 59) return -1;
  int64_t ns = (h * 3600 + m * 60) * kSecond;
  if (s.size() == 5) return ns;
  if (s.size() < 8 || s[5] != ':') return -1;
  const int64_t sec = number(s.substr(6, 2));
  if (sec < 0 || sec > 60) return -1;
  ns += sec * kSecond;
  if (s.size() == 8) return ns;
  if (s[8] != '.' || !allDigits(s.substr(9))) return -1;
  int64_t scale = kSecond;
  for (size_t i = 9; i < s.size() && i < 18; i++) {
    scale /= 10;
    ns += (s[i] - '0') * scale;
  }
  return ns;
}

// "YYYY-MM-DD": the UTC midnight of that day in seconds.
std::optional<int64_t> isoDateOf(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int64_t y = number(s.substr(0, 4)), m = number(s.substr(5, 2)), d = number(s.substr(8, 2));
  if (y < 1900 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return UtcSeconds(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), 0, 0, 0);
}

// "+HHMM" or "-HHMM": the zone's offset east of UTC in seconds.
bool zoneOf(std::string_view s, int64_t* offset) {
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-') || !allDigits(s.substr(1))) return false;
  const int64_t v = (number(s.substr(1, 2)) * 60 + number(s.substr(3, 2))) * 60;
  *offset = s[0] == '+' ? v : -v;
  return true;
}

// The day of "16" or "16.", else -1.
int64_t dayOf(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const int64_t d = number(s);
  return d >= 1 && d <= 31 && s.size() <= 2 ? d : -1;
}

// A month-and-day date followed by a clock (this year or last) or a year.
std::optional<Moment> monthDayTime(int month, int64_t day, std::string_view when, int64_t nowSec) {
  if (const int64_t clock = clockOf(when); clock >= 0 && when.size() == 5) {
    const int year = yearOf(nowSec);
    Moment t = at(UtcSeconds(year, month, static_cast<int>(day), 0, 0, 0), clock);
    // Without a year the time lies in the last twelve months; allow a day
    // of clock and zone difference before deciding it was last year.
    if (t.sec > nowSec + kDay) t = at(UtcSeconds(year - 1, month, static_cast<int>(day), 0, 0, 0), clock);
    return t;
  }
  if (when.size() == 4 && allDigits(when)) {
    return Moment{UtcSeconds(static_cast<int>(number(when)), month, static_cast<int>(day), 0, 0, 0), 0};
  }
  return std::nullopt;
}

// The date of a Unix line whose size is token `m - 1`: "Dec 16 09:41",
// "16 déc. 2023", "2023-12-16 09:41" or "2023-12-16 09:41:07.5 +0100". The
// time, and in *last the index of the date's last token; none when there is
// no date at `m`.
std::optional<Moment> unixDateAt(const std::vector<Token>& t, size_t m, int64_t nowSec, size_t* last) {
  if (const auto date = isoDateOf(t[m].text)) {
    const int64_t clock = clockOf(t[m + 1].text);
    if (clock < 0) return std::nullopt;
    *last = m + 1;
    int64_t offset = 0;
    // A zone follows a clock with seconds ("full-iso"), and a name follows it.
    if (t[m + 1].text.size() > 5 && m + 3 < t.size() && zoneOf(t[m + 2].text, &offset)) *last = m + 2;
    return at(*date, clock, offset);
  }
  if (m + 2 >= t.size()) return std::nullopt;
  *last = m + 2;
  if (const int month = monthOf(t[m].text); month != 0) {
    if (const int64_t day = dayOf(t[m + 1].text); day > 0) {
      return monthDayTime(month, day, t[m + 2].text, nowSec);
    }
  }
  if (const int64_t day = dayOf(t[m].text); day > 0) {
    if (const int month = monthOf(t[m + 1].text); month != 0) {
      return monthDayTime(month, day, t[m + 2].text, nowSec);
    }
  }
  return std::nullopt;
}

// "-rw-r--r-- 1 owner group 1234 Dec 16 09:41 name", with or without the
// group, with any of the dates of unixDateAt; a link's name ends before
// " -> target".
LineKind parseUnixLine(std::string_view line, int64_t nowSec, ListEntry* out) {
  const std::vector<Token> t = tokens(line);
  if (t.size() < 5 || !looksLikeMode(t[0].text)) return LineKind::Unreadable;
  for (size_t m = 2; m + 1 < t.size(); m++) {
    const int64_t size = number(t[m - 1].text);
    if (size < 0) continue;
    size_t last = 0;
    const std::optional<Moment> time = unixDateAt(t, m, nowSec, &last);
    if (!time) continue;
    // One space separates the date from the name.
    const size_t start = t[last].end + 1;
    if (start >= line.size()) return LineKind::Unreadable;
    std::string_view name = line.substr(start);
    const EntryKind kind = kindOfMode(t[0].text[0]);
    if (kind == EntryKind::Link) {
      if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    out->Name = std::string(name);
    out->Kind = kind;
    out->Size = size;
    out->EditTime = proto::EditTimeOf(time->sec, time->nsec);
    return LineKind::Entry;
  }
  return LineKind::Unreadable;
}

// A DOS date: "MM-DD-YY", "MM-DD-YYYY" (also with "/"), "DD.MM.YYYY" or
// "YYYY-MM-DD". UTC midnight of the day in seconds.
std::optional<int64_t> dosDateOf(std::string_view s) {
  if (const auto iso = isoDateOf(s)) return iso;
  if (s.size() != 8 && s.size() != 10) return std::nullopt;
  const char sep = s[2];
  if ((sep != '-' && sep != '/' && sep != '.') || s[5] != sep) return std::nullopt;
  int64_t a = number(s.substr(0, 2)), b = number(s.substr(3, 2)), y = number(s.substr(6));
  if (y < 0) return std::nullopt;
  if (s.size() == 8) y += y < 70 ? 2000 : 1900;
  const int64_t month = sep == '.' ? b : a, day = sep == '.' ? a : b;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return UtcSeconds(static_cast<int>(y), static_cast<int>(month), static_cast<int>(day), 0, 0, 0);
}

// A DOS clock: "09:41AM", "09:41 PM" (two tokens) or "21:41" / "21:41:07".
// The nanoseconds since midnight and the number of tokens used, or -1.
int64_t dosClockOf(const std::vector<Token>& t, size_t i, size_t* used) {
  std::string_view s = t[i].text, half;
  *used = 1;
  if (s.size() >= 7 && (s.substr(s.size() - 2) == "AM" || s.substr(s.size() - 2) == "PM" ||
                        s.substr(s.size() - 2) == "am" || s.substr(s.size() - 2) == "pm")) {
    half = s.substr(s.size() - 2);
    s.remove_suffix(2);
  } else if (i + 1 < t.size() && (equalFold(t[i + 1].text, "AM") || equalFold(t[i + 1].text, "PM"))) {
    half = t[i + 1].text;
    *used = 2;
  }
  const int64_t clock = clockOf(s);
  if (clock < 0 || s.size() > 8) return -1;
  if (half.empty()) return clock;
  const int64_t hour = clock / (3600 * kSecond);
  if (hour < 1 || hour > 12) return -1;
  const int64_t rest = clock - hour * 3600 * kSecond;
  const int64_t h24 = equalFold(half, "AM") ? hour % 12 : hour % 12 + 12;
  return h24 * 3600 * kSecond + rest;
}

// "12-16-23  09:41AM       <DIR>          name" or with a size for a file.
// In the fixed columns of these listings a file's name starts one space
// after its size and a folder's ten spaces after "<DIR>"; what is beyond is
// part of the name (names may begin with spaces).
LineKind parseDosLine(std::string_view line, ListEntry* out) {
  const std::vector<Token> t = tokens(line);
  if (t.size() < 4) return LineKind::Unreadable;
  const std::optional<int64_t> date = dosDateOf(t[0].text);
  size_t used = 0;
  const int64_t clock = !date ? -1 : dosClockOf(t, 1, &used);
  if (clock < 0 || 1 + used + 1 >= t.size()) return LineKind::Unreadable;
  const Token& what = t[1 + used];
  EntryKind kind;
  int64_t size = 0;
  size_t start = what.end + 1;
  if (what.text == "<DIR>") {
    kind = EntryKind::Folder;
    size_t spaces = 0;
    while (what.end + spaces < line.size() && line[what.end + spaces] == ' ') spaces++;
    start = what.end + (spaces >= 10 ? 10 : spaces);
  } else if ((size = number(what.text)) >= 0) {
    kind = EntryKind::File;
  } else {
    return LineKind::Unreadable;
  }
  if (start >= line.size()) return LineKind::Unreadable;
  out->Name = std::string(line.substr(start));
  out->Kind = kind;
  out->Size = size;
  const Moment m = at(*date, clock);
  out->EditTime = proto::EditTimeOf(m.sec, m.nsec);
  return LineKind::Entry;
}

bool isTotalLine(std::string_view line) {
  const std::vector<Token> t = tokens(line);
  return t.size() == 2 && equalFold(t[0].text, "total") && number(t[1].text) >= 0;
}

}  // namespace

int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  // Days from civil, proleptic Gregorian calendar; int fields cannot make
  // any of these 64-bit sums overflow.
  const int64_t y = month <= 2 ? int64_t{year} - 1 : int64_t{year};
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

LineKind ParseMlsdLine(std::string_view line, ListEntry* out) {
  if (line.empty()) return LineKind::Skip;
  // The facts end at the first space; the name is everything after it.
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return LineKind::Unreadable;
  std::string_view facts = line.substr(0, sp);
  ListEntry e;
  e.Name = std::string(line.substr(sp + 1));
  bool typed = false;
  while (!facts.empty()) {
    const size_t semi = facts.find(';');
    const std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    const size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = fact.substr(0, eq), value = fact.substr(eq + 1);
    if (equalFold(key, "type")) {
      typed = true;
      if (equalFold(value, "cdir") || equalFold(value, "pdir")) return LineKind::Skip;
      if (equalFold(value, "file")) {
        e.Kind = EntryKind::File;
      } else if (equalFold(value, "dir")) {
        e.Kind = EntryKind::Folder;
      } else if (equalFold(value.substr(0, 13), "OS.unix=slink") ||
                 equalFold(value, "OS.unix=symlink")) {
        e.Kind = EntryKind::Link;
      } else {
        e.Kind = EntryKind::Other;
      }
    } else if (equalFold(key, "size")) {
      if (int64_t n = number(value); n >= 0) e.Size = n;
    } else if (equalFold(key, "modify")) {
      parseMlsdTime(value, &e.EditTime);
    }
  }
  if (!typed) return LineKind::Unreadable;
  *out = std::move(e);
  return LineKind::Entry;
}

LineKind ParseListLine(std::string_view line, int64_t nowNs, ListEntry* out) {
  if (line.find_first_not_of(' ') == std::string_view::npos || isTotalLine(line)) return LineKind::Skip;
  if (parseUnixLine(line, floorDiv(nowNs, kSecond), out) == LineKind::Entry) return LineKind::Entry;
  return parseDosLine(line, out);
}

Listing ParseListing(std::string_view data, bool mlsd, int64_t nowNs) {
  Listing out;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      out.cut = std::string(data);
      break;
    }
    std::string_view line = data.substr(0, nl);
    data = data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ListEntry e;
    switch (mlsd ? ParseMlsdLine(line, &e) : ParseListLine(line, nowNs, &e)) {
      case LineKind::Entry: out.entries.push_back(std::move(e)); break;
      case LineKind::Skip: break;
      case LineKind::Unreadable: out.unreadable.emplace_back(line); break;
    }
  }
  return out;
}

}  // namespace zendry::ftp
