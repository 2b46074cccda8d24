/*
 * Prepares and reads configuration text: per-line '#' comments are cut, the text is parsed as JSON
 * with faults reduced to a line and column, and objects are decoded through caller-given Field
 * tables whose decode callbacks use the scalar decoders here. Keys match exactly first, then
 * ignoring ASCII case; unknown keys and null values are skipped. Files are read with a size cap.
 */
#include "service/cc/config/config.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zendry::config {

// Cuts each line at its first '#', wherever it stands, but keeps every newline so line numbers
// after trimming match the input: "a # x\nb" becomes "a \nb".
std::string TrimComments(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    std::string_view piece =
        content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.append(piece.substr(0, piece.find('#')));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

namespace {

// "parse error at line L, column C" for the byte at 1-based offset `byte`.
// The reader's own message quotes the text around the fault, so only the
// position is kept.
Error syntaxError(std::string_view text, size_t byte) {
  const size_t at = std::min(byte == 0 ? 0 : byte - 1, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return Error::New("parse error at line " + std::to_string(line) + ", column " +
                    std::to_string(at - lineStart + 1));
}

}  // namespace

ParseResult Parse(std::string_view text) {
  try {
    return {Json::parse(text), {}};
  } catch (const Json::parse_error& e) {
    return {Json(), syntaxError(text, e.byte)};
  } catch (const Json::exception&) {
    // Other library exceptions carry no position, so the message has none.
    return {Json(), Error::New("parse error")};
  }
}

namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII capitals are folded; any byte at or above 0x80 must match exactly.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// The exact pass runs first so a key that matches one field exactly is never taken by another
// field differing only in case.
const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (asciiEqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

Error TypeError(const Json& v, std::string_view where, std::string_view type) {
  // For a string given where an int32 is wanted under "a.b": "json: cannot unmarshal string into
  // field a.b of type int32".
  std::string w = where.empty() ? "the configuration" : "field " + std::string(where);
  return Error::New("json: cannot unmarshal " + kindOf(v) + " into " + w + " of type " +
                    std::string(type));
}

// A null object is treated as absent and leaves every field untouched; nested fields get dotted
// paths, and decoding stops at the first field that fails.
Error DecodeFields(const Json& j, std::span<const Field> fields, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, where, "object");
  std::string prefix = where.empty() ? "" : std::string(where) + ".";
  for (const auto& [key, value] : j.items()) {
    const Field* f = findField(fields, key);
    if (!f) continue;
    if (Error err = f->decode(value, prefix + std::string(f->key))) return err;
  }
  return {};
}

Error DecodeString(const Json& v, std::string& out, std::string_view where) {
  // Null leaves `out` at its previous value, so defaults set before decoding survive.
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeInt32(const Json& v, int32_t& out, std::string_view where) {
  if (v.is_null()) return {};
  // The library counts unsigned values as integers too, hence the exclusion; floats such as 1.0
  // fall through to the error. An unsigned 3000000000 exceeds INT32_MAX and is rejected.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(n);
      return {};
    }
  } else if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      out = static_cast<int32_t>(n);
      return {};
    }
  }
  return TypeError(v, where, "int32");
}

ReadResult ReadFile(const std::string& path, env::Env* env) {
  std::string content;
  if (Error err = env::ReadFile(*env, path, kMaxFileSize, &content)) {
    // EFBIG marks a file over kMaxFileSize; the message states the cap, and an error without a
    // system code passes through unchanged.
    if (err.Code() == EFBIG) {
      return {"", Error::Sys(EFBIG, "read " + path + ": larger than " +
                                        std::to_string(kMaxFileSize) + " bytes")};
    }
    if (err.Code() == 0) return {"", err};
    return {"", Error::Sys(err.Code(), "read " + path)};
  }
  return {std::move(content), {}};
}

}  // namespace zendry::config
