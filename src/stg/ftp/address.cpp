#include "stg/ftp/address.h"

#include <cerrno>

#include "api/url/url.h"

namespace zendry::ftp {

ParseResult Parse(std::string_view u) {
  constexpr std::string_view kScheme = "ftp://";
  ParseResult r;
  if (u.substr(0, kScheme.size()) != kScheme) {
    r.err = Error::Sys(EINVAL);
    return r;
  }
  u.remove_prefix(kScheme.size());
  const size_t slash = u.find('/');
  const std::string_view server = u.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : u.substr(slash);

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
      r.err = uu.err;
      return r;
    }
    url::UnescapeResult pu = url::UnescapeEx(pass, url::encodeUserPassword);
    if (pu.err) {
      // The malformed piece is at most three bytes from "%" on; still, it is
      // part of the password, so the error says only where it was.
      r.err = Error::New("invalid URL escape in password");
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
  r.host = std::string(host);
  if (r.host.find(':') == std::string::npos) r.host += ":21";
  r.path = std::move(pa.text);
  return r;
}

}  // namespace zendry::ftp
