// Reader of the system's configuration files: JSON in which "#" starts a
// comment that runs to the end of the line. Used for every configuration
// file (zendry.conf, the tray program's own file).
//
// A record type takes part by offering, next to its definition,
//
//   Error DecodeJson(const config::Json& j, Record& r, std::string_view where);
//
// which fills the record from one JSON value; DecodeFields below does the
// usual work for an object with named fields. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::config {

// Configuration files are small; a larger file is refused (EFBIG) instead of
// being read into memory whole.
inline constexpr size_t kMaxFileSize = 1 << 20;

// Members keep the order of the file, so that of two keys naming one field
// the later one wins.
using Json = nlohmann::ordered_json;

// `content` with every comment removed: the text is split at each "\n", each
// piece is cut at its first "#", and the pieces are joined again with "\n".
// There is no quoting: a "#" inside a JSON string also starts a comment.
// Carriage returns stay (JSON reads them as white space).
std::string TrimComments(std::string_view content);

struct ParseResult {
  Json json;
  Error err;
};

// Parses JSON text. A syntax error gives "parse error at line L, column C"
// (counted from 1 in `text`) and never quotes the text itself: configuration
// files hold secret keys, and error texts reach the log and the terminal.
ParseResult Parse(std::string_view text);

// One named field of a record: its JSON key and the function that decodes a
// value into it. `where` names the value in error texts ("tasks[1].syncdur").
struct Field {
  std::string_view key;
  std::function<Error(const Json& v, const std::string& where)> decode;
};

// Decodes a JSON object into fields. For each member, in file order, the
// field whose key matches exactly is chosen, else the first whose key matches
// when letter case is ignored; members that match no field are ignored;
// fields without a member are left as they were. null leaves every field as
// it was; any other non-object value is an error. The first field that fails
// ends the decoding with its error (fields decoded before it keep their new
// values).
Error DecodeFields(const Json& j, std::span<const Field> fields, std::string_view where);

// Value decoders. null leaves the target unchanged; a value of another type
// (a string for a number, a fraction or an out-of-range number for an
// integer) is an error "json: cannot unmarshal <kind> into <where> of type
// <type>"; the value itself is never part of the text.
Error DecodeString(const Json& v, std::string& out, std::string_view where);
Error DecodeInt32(const Json& v, int32_t& out, std::string_view where);

// The error for a value of the wrong kind.
Error TypeError(const Json& v, std::string_view where, std::string_view type);

template <typename T>
concept JsonRecord = requires(const Json& j, T& r, std::string_view where) {
  { DecodeJson(j, r, where) } -> std::same_as<Error>;
};

// The whole content of the regular file `path`, read through `env`; a
// system error naming the path when it cannot be read (EFBIG above
// kMaxFileSize; a FIFO or device is refused, never waited on).
struct ReadResult {
  std::string content;
  Error err;
};
ReadResult ReadFile(const std::string& path, env::Env* env = env::Env::Default());

// Fills `conf` from the file `confName`: reads it whole (a read error is
// returned as it is), removes comments, and decodes the rest as one JSON
// object into the record (a syntax or type error is returned as it is). Keys
// the file lacks leave their fields as they were. On a decoding error the
// fields decoded before the fault keep their new values.
template <JsonRecord T>
Error LoadFile(T& conf, const std::string& confName, env::Env* env = env::Env::Default()) {
  auto [content, err] = ReadFile(confName, env);
  if (err) return err;
  auto parsed = Parse(TrimComments(content));
  if (parsed.err) return parsed.err;
  return DecodeJson(parsed.json, conf, "");
}

}  // namespace zendry::config
