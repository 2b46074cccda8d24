/*
 * Reads struct-tag texts. TagLookup scans space-separated name:"value" pairs for one category.
 * parseTag then splits that category's text into a key and the default and has options, which
 * ParseValue in formutil.h acts on.
 */
#include "base/formutil/formutil.h"

namespace zendry::formutil {

std::string TagLookup(std::string_view tag, std::string_view category) {
  while (!tag.empty()) {
    // Skip leading spaces.
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    // Name up to ':'; names hold no space, quote, colon or control byte.
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' &&
           tag[i] != '"' && tag[i] != 0x7f) {
      ++i;
    }
    // A name must be non-empty and be followed by ':' and '"'. Anything else stops the scan and
    // returns "", even when the wanted category comes later.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    // Quoted value: up to the next unescaped '"'.
    std::string value;
    // Starting at 1 steps over the opening quote. A backslash copies the next byte as it is, so \"
    // does not close the value.
    i = 1;
    bool closed = false;
    for (; i < tag.size(); ++i) {
      if (tag[i] == '\\' && i + 1 < tag.size()) {
        value += tag[++i];
      } else if (tag[i] == '"') {
        closed = true;
        break;
      } else {
        value += tag[i];
      }
    }
    // A value with no closing quote ends the lookup with "".
    if (!closed) break;
    if (name == category) return value;
    tag.remove_prefix(i + 1);
  }
  return "";
}

ParseTagResult parseTag(std::string_view tag1) {
  ParseTagResult res;
  if (tag1.empty()) {
    res.err = Error::New("Struct field has no tag");
    return res;
  }
  size_t comma = tag1.find(',');
  // With no comma, substr(0, npos) makes the whole text the key, and the loop never runs.
  res.key = std::string(tag1.substr(0, comma));
  while (comma != std::string_view::npos) {
    tag1.remove_prefix(comma + 1);
    comma = tag1.find(',');
    const std::string_view opt = tag1.substr(0, comma);
    if (opt == "default") {
      res.opts.fdefault = true;
    } else if (opt == "has") {
      res.opts.fhas = true;
    } else if (opt != "omitempty") {
      res.err = Error::New("Unknown tag option: " + std::string(opt));
      return res;
    }
  }
  return res;
}

}  // namespace zendry::formutil
