#include "stg/local/form.h"

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "api/url/url.h"
#include "base/errors/errors.h"

namespace zendry::local {
namespace {

using Form = std::map<std::string, std::vector<std::string>>;

// Form text: pairs split at "&" and ";", each at its first "="; "+" is a
// space and "%XX" a byte. A bad escape skips its pair; the first such error
// is returned after the whole text has been read.
Error parseQuery(std::string_view text, Form* form) {
  Error first;
  while (!text.empty()) {
    const size_t end = text.find_first_of("&;");
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    url::UnescapeResult k = url::UnescapeEx(pair.substr(0, eq), url::encodeQueryComponent);
    url::UnescapeResult v = url::UnescapeEx(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
        url::encodeQueryComponent);
    const Error err = k.err ? k.err : v.err;
    if (err) {
      if (!first) first = err;
      continue;
    }
    (*form)[k.text].push_back(v.text);
  }
  return first;
}

std::string firstValue(const Form& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

ParseResult decodeAddress(std::string_view query) {
  Form form;
  if (Error err = parseQuery(query, &form)) {
    return {{}, errors::Info(Error::Sys(EINVAL), "url.ParseQuery failed")->Detail(err)};
  }
  ConfigEx cfg;
  cfg.Root = firstValue(form, "base");
  cfg.SymlinkMode = firstValue(form, "symlink");
  return {std::move(cfg), {}};
}

}  // namespace zendry::local
