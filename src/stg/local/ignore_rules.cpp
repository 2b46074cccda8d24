#include "stg/local/ignore_rules.h"

#include <memory>

#include "stg/ignore/ignore.h"

namespace zendry::local {

IgnoreFn loadIgnore(const std::string& dir) {
  ignore::NewResult r = ignore::New(dir, dir + "/" + ignore::kFileName);
  if (r.err) r = ignore::New(dir, dir + "/" + ignore::kFileNameTxt);
  if (r.err) return nullptr;
  std::shared_ptr<const ignore::Ignore> rules = std::move(r.ig);
  // A path outside the root (an error) counts as not ignored.
  return [rules](const std::string& path) { return rules->Match(path).matched; };
}

}  // namespace zendry::local
