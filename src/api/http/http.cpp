/*
 * Implements the header list, URL parsing, request construction and the table of status reason
 * phrases. Header keeps its fields in insertion order as a vector of name/value pairs. Every
 * lookup, removal and replacement scans that vector with a case-insensitive name comparison.
 * ParseURL checks a raw URL and splits it into parts. NewRequest calls it and stores both the raw
 * text and those parts on a new request that has no body.
 */
#include "api/http/http.h"

#include <strings.h>

#include "api/url/url.h"

namespace zendry::http {
namespace {

// The length check comes first, so strncasecmp compares the whole of both names: "content-type"
// matches "Content-Type" but not "Content-Type2".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The scan stops at the first match, so after Add("A","1") and Add("a","2"), Get("A") gives "1".
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

// Del runs before Add, so the name moves to the end of the field order rather than keeping its old
// place.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  // Removes every field with a matching name and keeps the others in their order.
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

ParseResult ParseURL(std::string_view raw) {
  // Every error message quotes the whole raw input through url::Quote, then adds the reason.
  auto fail = [&](std::string_view why) {
    return ParseResult{{}, Error::New("parse URL " + url::Quote(raw) + ": " + std::string(why))};
  };
  // This runs before any splitting. It rejects every byte at or below 0x20 (space and control
  // characters) and DEL; bytes of 0x80 and above pass.
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return fail("invalid character in URL");
  }
  const size_t colon = raw.find("://");
  if (colon == std::string_view::npos) return fail("missing scheme");
  URL u;
  for (const char c : raw.substr(0, colon)) u.scheme += static_cast<char>(tolower(c));
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported scheme");
  std::string_view rest = raw.substr(colon + 3);
  const size_t hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return fail("missing host");
  u.host = std::string(authority);
  rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t q = rest.find('?');
  u.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  // Only the path is unescaped; the query stays as written, and an unescape error's text becomes
  // the failure reason.
  auto path = url::Unescape(u.rawPath);
  if (path.err) return fail(path.err.Text());
  u.path = std::move(path.text);
  return {std::move(u), {}};
}

RequestResult NewRequest(std::string_view method, std::string_view rawURL) {
  auto p = ParseURL(rawURL);
  // On failure no request is built; req is null and only the parse error is returned.
  if (p.err) return {nullptr, p.err};
  auto req = std::make_unique<Request>();
  req->method = std::string(method);
  req->url = std::string(rawURL);
  req->parsed = std::move(p.url);
  return {std::move(req), {}};
}

// Unlisted codes such as 306 or 999 fall to the default and return "".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace zendry::http
