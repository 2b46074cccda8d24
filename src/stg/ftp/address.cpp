#include "stg/ftp/address.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "api/url/url.h"

namespace zendry::ftp {

namespace {

// A host name, IPv4 address or bracketed IPv6 address, and an optional port
// of 1 to 65535.
bool validHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : hp.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    host = "v6";
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return false;
      port = hp.substr(close + 2);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = hp.find(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    int v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
  }
  return true;
}

// Reads the options after "?" into `r`.
Error parseOptions(std::string_view query, ParseResult* r) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view opt = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (opt.empty()) continue;
    const size_t eq = opt.find('=');
    const std::string_view key = opt.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : opt.substr(eq + 1);
    if (key == "mode" && (value == "active" || value == "passive")) {
      r->active = value == "active";
    } else if (key == "tls" && value == "explicit" && r->tls != Tls::kImplicit) {
      r->tls = Tls::kExplicit;
    } else if (key == "mode" || key == "tls") {
      return Error::Sys(EINVAL, "ftp address: " + std::string(key) + "=" + url::Quote(value) +
                                    " is not known (mode=active or mode=passive; tls=explicit with ftp://)");
    } else {
      return Error::Sys(EINVAL, "ftp address: unknown option " + url::Quote(key) + " (known: mode, tls)");
    }
  }
  return {};
}

}  // namespace

ParseResult Parse(std::string_view u) {
  ParseResult r;
  const bool implicit = u.starts_with("ftps://");
  if (!implicit && !u.starts_with("ftp://")) {
    r.err = Error::Sys(EINVAL);
    return r;
  }
  u.remove_prefix(implicit ? 7 : 6);
  if (implicit) r.tls = Tls::kImplicit;
  // The options begin at the first "?" after the user information, which
  // may hold a "?" of its own.
  {
    const size_t at = u.substr(0, u.find('/')).rfind('@');
    if (const size_t q = u.find('?', at == std::string_view::npos ? 0 : at); q != std::string_view::npos) {
      if (Error err = parseOptions(u.substr(q + 1), &r)) {
        r.err = err;
        return r;
      }
      u = u.substr(0, q);
    }
  }
  const size_t slash = u.find('/');
  const std::string_view server = u.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : u.substr(slash);

  // A user name or password with an unescaped "@", "/" or ";" would be cut
  // in the wrong place and a piece of it taken for the host or the path,
  // which every error then shows. None of these errors repeats the text.
  if (std::count(server.begin(), server.end(), '@') > 1 || server.find(';') != std::string_view::npos) {
    r.err = Error::Sys(EINVAL, "ftp address: \"@\" or \";\" unescaped in the user name or password "
                               "(write them as %40 and %3B)");
    return r;
  }
  if (server.find('@') == std::string_view::npos && path.find('@') != std::string_view::npos) {
    r.err = Error::Sys(EINVAL, "ftp address: \"@\" after the first \"/\" (write a \"/\" in a user "
                               "name or password as %2F, an \"@\" in the path as %40)");
    return r;
  }
  std::string_view host = server;
  std::string_view user = "anonymous", pass = "anonymous";
  bool escaped = false;
  if (size_t at = server.find('@'); at != std::string_view::npos) {
    host = server.substr(at + 1);
    if (at > 0) {
      const std::string_view info = server.substr(0, at);
      const size_t colon = info.find(':');
      user = info.substr(0, colon);
      pass = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
      escaped = true;
    }
  }
  if (escaped) {
    url::UnescapeResult uu = url::UnescapeEx(user, url::encodeUserPassword);
    if (uu.err) {
      // Like the password's, the user's malformed piece stays out of the text.
      r.err = Error::New("invalid URL escape in user name (a \"%\" must be %25)");
      return r;
    }
    url::UnescapeResult pu = url::UnescapeEx(pass, url::encodeUserPassword);
    if (pu.err) {
      // The malformed piece is at most three bytes from "%" on; still, it is
      // part of the password, so the error says only where it was.
      r.err = Error::New("invalid URL escape in password (a \"%\" must be %25)");
      return r;
    }
    r.user = std::move(uu.text);
    r.pass = std::move(pu.text);
  } else {
    r.user = std::string(user);
    r.pass = std::string(pass);
  }
  url::UnescapeResult pa = url::Unescape(path);
  if (pa.err) {
    r.err = pa.err;
    return r;
  }
  if (!validHostPort(host)) {
    r.err = Error::Sys(EINVAL, "ftp address: invalid host or port");
    return r;
  }
  r.host = std::string(host);
  if (r.host.find(':') == std::string::npos || r.host.back() == ']') r.host += implicit ? ":990" : ":21";
  r.path = std::move(pa.text);
  return r;
}

}  // namespace zendry::ftp
