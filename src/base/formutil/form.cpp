/*
 * Implements form text handling. QueryUnescape decodes one key or value, and ParseQuery splits
 * text into pairs, decodes both halves and collects the values under their key. QueryEscape and
 * EncodeQuery write a form back as text that ParseQuery reads into the same map.
 */
#include "base/formutil/form.h"

namespace zendry::formutil {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

bool QueryUnescape(std::string_view s, std::string* out, Error* err) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      // Missing bytes at the end count as bad digits, so a "%" in the last two positions fails
      // without reading past the view.
      const int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *err = Error::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
        return false;
      }
      *out += static_cast<char>(hi * 16 + lo);
      // This skips both digits, since the loop's ++i only passes one byte.
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

ParseQueryResult ParseQuery(std::string_view text) {
  ParseQueryResult res;
  while (!text.empty()) {
    const size_t end = text.find_first_of("&;");
    const std::string_view pair = text.substr(0, end);
    // When no separator is left, the rest is taken whole and the loop ends after this pair.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, value;
    Error err;
    // A failure in either the key or the value drops the whole pair, and err keeps only the first
    // bad escape in the text.
    if (!QueryUnescape(rawKey, &key, &err) || !QueryUnescape(rawValue, &value, &err)) {
      if (!res.err) res.err = err;
      continue;
    }
    // operator[] creates the key on first use, so a repeated key appends its values in text order.
    res.form[key].push_back(std::move(value));
  }
  return res;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Converting to unsigned char keeps bytes above 0x7F in 0..255, so both shifts index kHex
      // with 0..15.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const Form& form) {
  std::string out;
  for (const auto& [key, values] : form) {  // std::map: sorted by key
    const std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace zendry::formutil
