/*
 * Reads and writes the "vorna:" address of a bucket destination. Fields ties each ConfigEx member
 * to its form key for formutil. Parse checks the scheme, splits the rest as query text and decodes
 * it through that table. Encode builds the form again from the members.
 */
#include "stg/vorna/address.h"

#include <cerrno>

#include "base/errors/errors.h"
#include "base/formutil/form.h"

namespace zendry::vorna {
namespace {

constexpr std::string_view kScheme = "vorna:";

}  // namespace

// Built once on first use; formutil::Parse matches query keys against the json names here.
const formutil::FieldList<ConfigEx>& ConfigEx::Fields() {
  static const formutil::FieldList<ConfigEx> fields = {
      {"AccessKey", &ConfigEx::AccessKey, R"(json:"access_key")"},
      {"SecretKey", &ConfigEx::SecretKey, R"(json:"secret_key")"},
      {"Bucket", &ConfigEx::Bucket, R"(json:"bucket")"},
      {"AsyncOps", &ConfigEx::AsyncOps, R"(json:"async_ops")"},
      {"Threshold", &ConfigEx::Threshold, R"(json:"threshold")"},
      {"KeyPrefix", &ConfigEx::KeyPrefix, R"(json:"key_prefix")"},
  };
  return fields;
}

std::string ConfigEx::Encode() const {
  formutil::Form form;
  // Written even when empty, so a default record encodes as "vorna:bucket=".
  form["bucket"] = {Bucket};
  if (!AsyncOps.empty()) form["async_ops"] = {AsyncOps};
  // A threshold of 0 is left out, and Parse gives 0 back for an absent key, so the round trip
  // holds.
  if (Threshold != 0) form["threshold"] = {std::to_string(Threshold)};
  if (!KeyPrefix.empty()) form["key_prefix"] = {KeyPrefix};
  if (!AccessKey.empty()) form["access_key"] = {AccessKey};
  if (!SecretKey.empty()) form["secret_key"] = {SecretKey};
  return std::string(kScheme) + formutil::EncodeQuery(form);
}

ConfigExResult Parse(std::string_view cfg) {
  // The prefix match is case-sensitive, so "Vorna:" is refused.
  if (!cfg.starts_with(kScheme)) return {{}, Error::Sys(EINVAL)};
  formutil::ParseQueryResult q = formutil::ParseQuery(cfg.substr(kScheme.size()));
  if (q.err) return {{}, errors::Info(Error::Sys(EINVAL), "url.ParseQuery failed")->Detail(q.err)};
  ConfigEx v;
  // On a decode failure the partly filled record is dropped, and the result holds an empty
  // ConfigEx.
  if (Error err = formutil::Parse(&v, q.form)) {
    return {{}, errors::Info(Error::Sys(EINVAL), "formutil.Parse failed")->Detail(err)};
  }
  return {std::move(v), {}};
}

}  // namespace zendry::vorna
