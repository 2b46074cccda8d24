#include "stg/ftp/listing.h"

#include <array>
#include <cctype>

namespace zendry::ftp {
namespace {

constexpr int64_t kSecond = 1000000000;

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

// 1 to 12 for an English month abbreviation, else 0.
int monthOf(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (equalFold(s, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// "YYYYMMDDHHMMSS" with an optional ".fraction".
bool parseMlsdTime(std::string_view v, int64_t* out) {
  std::string_view frac;
  if (size_t dot = v.find('.'); dot != std::string_view::npos) {
    frac = v.substr(dot + 1);
    v = v.substr(0, dot);
  }
  if (v.size() != 14 || !allDigits(v)) return false;
  auto field = [&](size_t pos, size_t len) { return static_cast<int>(number(v.substr(pos, len))); };
  int64_t t = UtcNanos(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2));
  if (!frac.empty()) {
    if (!allDigits(frac)) return false;
    int64_t ns = 0, scale = kSecond;
    for (size_t i = 0; i < frac.size() && i < 9; i++) {
      scale /= 10;
      ns += (frac[i] - '0') * scale;
    }
    t += ns;
  }
  *out = t;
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

// The civil date of a day count since 1970-01-01 (inverse of daysFromCivil).
int yearOf(int64_t ns) {
  int64_t z = (ns >= 0 ? ns : ns - (86400 * kSecond - 1)) / (86400 * kSecond) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// "-rw-r--r-- 1 owner group 1234 Dec 16 09:41 name", with or without the
// group; a link's name ends before " -> target".
bool parseUnixLine(std::string_view line, int64_t nowNs, ListEntry* out) {
  const std::vector<Token> t = tokens(line);
  if (t.size() < 6 || !looksLikeMode(t[0].text)) return false;
  for (size_t m = 2; m + 2 < t.size(); m++) {
    const int month = monthOf(t[m].text);
    const int64_t size = number(t[m - 1].text);
    const int64_t day = number(t[m + 1].text);
    if (month == 0 || size < 0 || day < 1 || day > 31) continue;
    const std::string_view when = t[m + 2].text;
    int64_t time;
    if (when.size() == 5 && when[2] == ':' && allDigits(when.substr(0, 2)) && allDigits(when.substr(3))) {
      const int hour = static_cast<int>(number(when.substr(0, 2)));
      const int minute = static_cast<int>(number(when.substr(3)));
      int year = yearOf(nowNs);
      time = UtcNanos(year, month, static_cast<int>(day), hour, minute, 0);
      // Without a year the time lies in the last twelve months; allow a day
      // of clock and zone difference before deciding it was last year.
      if (time > nowNs + 86400 * kSecond) {
        time = UtcNanos(year - 1, month, static_cast<int>(day), hour, minute, 0);
      }
    } else if (when.size() == 4 && allDigits(when)) {
      time = UtcNanos(static_cast<int>(number(when)), month, static_cast<int>(day), 0, 0, 0);
    } else {
      continue;
    }
    // One space separates the time from the name.
    const size_t start = t[m + 2].end + 1;
    if (start >= line.size()) return false;
    std::string_view name = line.substr(start);
    const EntryKind kind = kindOfMode(t[0].text[0]);
    if (kind == EntryKind::Link) {
      if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    out->Name = std::string(name);
    out->Kind = kind;
    out->Size = size;
    out->Time = time;
    return true;
  }
  return false;
}

// "12-16-23  09:41AM       <DIR>          name" or with a size for a file.
bool parseDosLine(std::string_view line, ListEntry* out) {
  const std::vector<Token> t = tokens(line);
  if (t.size() < 4) return false;
  const std::string_view date = t[0].text, clock = t[1].text;
  if (date.size() != 8 || date[2] != '-' || date[5] != '-') return false;
  const int64_t mon = number(date.substr(0, 2)), day = number(date.substr(3, 2));
  int64_t year = number(date.substr(6, 2));
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || year < 0) return false;
  year += year < 70 ? 2000 : 1900;
  if (clock.size() != 7 || clock[2] != ':') return false;
  int64_t hour = number(clock.substr(0, 2));
  const int64_t minute = number(clock.substr(3, 2));
  const std::string_view half = clock.substr(5);
  if (hour < 1 || hour > 12 || minute < 0 || minute > 59) return false;
  if (equalFold(half, "AM")) {
    if (hour == 12) hour = 0;
  } else if (equalFold(half, "PM")) {
    if (hour != 12) hour += 12;
  } else {
    return false;
  }
  EntryKind kind;
  int64_t size = 0;
  if (t[2].text == "<DIR>") {
    kind = EntryKind::Folder;
  } else if ((size = number(t[2].text)) >= 0) {
    kind = EntryKind::File;
  } else {
    return false;
  }
  size_t start = t[2].end;
  while (start < line.size() && line[start] == ' ') start++;
  if (start >= line.size()) return false;
  out->Name = std::string(line.substr(start));
  out->Kind = kind;
  out->Size = size;
  out->Time = UtcNanos(static_cast<int>(year), static_cast<int>(mon), static_cast<int>(day),
                       static_cast<int>(hour), static_cast<int>(minute), 0);
  return true;
}

}  // namespace

int64_t UtcNanos(int year, int month, int day, int hour, int minute, int second) {
  // Days from civil, proleptic Gregorian calendar.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  // Nanoseconds reach only from 1677 to 2262: a server's "0224" or "9999"
  // is a time we cannot hold, so it counts as unknown.
  if (seconds > INT64_MAX / kSecond || seconds < INT64_MIN / kSecond) return 0;
  return seconds * kSecond;
}

bool ParseMlsdLine(std::string_view line, ListEntry* out) {
  // The facts end at the first space; the name is everything after it.
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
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
      if (equalFold(value, "cdir") || equalFold(value, "pdir")) return false;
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
      parseMlsdTime(value, &e.Time);
    }
  }
  if (!typed) return false;
  *out = std::move(e);
  return true;
}

bool ParseListLine(std::string_view line, int64_t nowNs, ListEntry* out) {
  return parseUnixLine(line, nowNs, out) || parseDosLine(line, out);
}

std::vector<ListEntry> ParseListing(std::string_view data, bool mlsd, int64_t nowNs) {
  std::vector<ListEntry> out;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ListEntry e;
    if (mlsd ? ParseMlsdLine(line, &e) : ParseListLine(line, nowNs, &e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zendry::ftp
