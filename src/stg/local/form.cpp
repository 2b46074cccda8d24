/*
 * Decodes the query of a "local:" address in two steps: the text into a form, then the form into
 * ConfigEx. Either failure becomes EINVAL with the underlying error as its detail.
 */
#include "stg/local/form.h"

#include <cerrno>

#include "base/errors/errors.h"
#include "base/formutil/form.h"
#include "base/formutil/formutil.h"

namespace zendry::local {

const formutil::FieldList<ConfigEx>& ConfigEx::Fields() {
  // Built once, on the first call, and shared by every later call.
  static const formutil::FieldList<ConfigEx> fields = {
      {"Root", &ConfigEx::Root, R"(json:"base")"},
      {"SymlinkMode", &ConfigEx::SymlinkMode, R"(json:"symlink")"},
  };
  return fields;
}

ParseResult decodeAddress(std::string_view query) {
  formutil::ParseQueryResult q = formutil::ParseQuery(query);
  if (q.err) {
    return {{}, errors::Info(Error::Sys(EINVAL), "url.ParseQuery failed")->Detail(q.err)};
  }
  ConfigEx cfg;
  if (Error err = formutil::Parse(&cfg, q.form)) {
    return {{}, errors::Info(Error::Sys(EINVAL), "formutil.Parse failed")->Detail(err)};
  }
  return {std::move(cfg), {}};
}

}  // namespace zendry::local
