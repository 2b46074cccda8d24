/*
 * Decodes zendry.conf's JSON into SyncTask and Config records and writes a Config back in a fixed,
 * indented layout. Each DecodeJson overload pairs every key with a lambda and hands the table to
 * config::DecodeFields, which writes the values straight into the record. decodeTasks and
 * decodeDest assign their result only after all of it has decoded and passed the checks. Marshal
 * builds the text through the local Writer and Quote, which escape strings so that the file's
 * reader, which cuts lines at '#', reads every value back unchanged.
 */
#include "service/zendry/config.h"

#include <string>
#include <utility>

#include "base/env/path.h"
#include "base/log/log.h"
#include "stg/local/local.h"
#include "stg/stg.h"

namespace zendry::zendry {

namespace {

// The folder a part of a destination list names on this machine: the part
// itself when it has no scheme, the "base" of a "local:" address; none for
// other schemes (and for a "local:" address that does not decode, which
// fails when it is opened).
std::optional<std::string> localFolder(std::string_view part) {
  const std::string scheme = stg::ParseProto(part);
  if (scheme.empty()) return std::string(part);
  if (scheme != "local") return std::nullopt;
  local::ParseResult parsed = local::Parse(part);
  if (parsed.err) return std::nullopt;
  return parsed.cfg.Root;
}

// A destination whose folders are all absolute. A relative one would land
// wherever the service happens to run; it is most often the tail of a folder
// name with a ";" in it, which the list split into two destinations.
Error decodeDest(const config::Json& v, std::string& out, const std::string& where) {
  std::string dest;
  if (Error err = config::DecodeString(v, dest, where)) return err;
  // Walks the ";"-separated parts in turn. For example, "/data/semi;colon" gives "/data/semi" and
  // then "colon", and the second part fails because it has no root.
  size_t start = 0;
  while (true) {
    const size_t semi = dest.find(';', start);
    const std::string_view part =
        std::string_view(dest).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    const std::optional<std::string> folder = localFolder(part);
    // RootLength of 0 marks a path with no root. Empty parts, as from a trailing ";", are not
    // checked.
    if (folder && !folder->empty() && env::RootLength(*folder) == 0) {
      return Error::New("field " + where + ": the folder " + log::Quote(*folder) +
                        " is not an absolute path (\";\" separates destinations; a folder whose name holds"
                        " \";\" is written local:base= with the \";\" as %3B)");
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // Assigned only after every part has passed, so a refused dest leaves the task's Dest as it was.
  out = std::move(dest);
  return {};
}

// -1 (no guard) or a number of deletes; null leaves the task's guard unset.
Error decodeMaxDelete(const config::Json& v, std::optional<int32_t>& out, const std::string& where) {
  // Null keeps `out` as it was, which is unset for a freshly made task.
  if (v.is_null()) return {};
  int32_t n = 0;
  if (Error err = config::DecodeInt32(v, n, where)) return err;
  // -1 and 0 upward pass; -2 or lower is refused with the field's path in the message.
  if (n < -1) {
    return Error::New("field " + where + ": must be -1 (no limit) or a number of deletes, 0 or more");
  }
  out = n;
  return {};
}

// A time limit of uploads: 0 (the default) or more.
Error decodeLimit(const config::Json& v, int32_t& out, const std::string& where, const char* unit) {
  int32_t n = 0;
  if (Error err = config::DecodeInt32(v, n, where)) return err;
  // 0 passes and stands for the built-in default; only negative numbers are refused.
  if (n < 0) return Error::New("field " + where + ": must be a number of " + unit + ", or 0 for the default");
  out = n;
  return {};
}

}  // namespace

Error DecodeJson(const config::Json& j, SyncTask& t, std::string_view where) {
  using config::Json;
  // Checked here, so a null or non-object entry in the task list fails naming its index, as in
  // "tasks[0] of type object".
  if (!j.is_object()) return config::TypeError(j, where, "object");
  // Apart from dest and max_delete, the integer fields are taken as written with no range check. A
  // syncdur of -3 is kept and written back as -3.
  const config::Field fields[] = {
      {"src", [&](const Json& v, const std::string& w) { return config::DecodeString(v, t.Src, w); }},
      {"dest", [&](const Json& v, const std::string& w) { return decodeDest(v, t.Dest, w); }},
      {"deletable",
       [&](const Json& v, const std::string& w) { return config::DecodeInt32(v, t.Deletable, w); }},
      {"syncdur",
       [&](const Json& v, const std::string& w) { return config::DecodeInt32(v, t.SyncDuration, w); }},
      {"maxwait",
       [&](const Json& v, const std::string& w) { return config::DecodeInt32(v, t.MaxWait, w); }},
      {"full_scan_interval",
       [&](const Json& v, const std::string& w) {
         return config::DecodeInt32(v, t.FullScanInterval, w);
       }},
      {"max_delete", [&](const Json& v, const std::string& w) { return decodeMaxDelete(v, t.MaxDelete, w); }},
      {"transfers",
       [&](const Json& v, const std::string& w) { return config::DecodeInt32(v, t.Transfers, w); }},
  };
  return config::DecodeFields(j, fields, where);
}

namespace {

// Null clears the list, and Marshal writes an empty list as null, so an empty list reads back as
// empty.
Error decodeTasks(const config::Json& v, std::vector<SyncTaskRef>& tasks, const std::string& where) {
  if (v.is_null()) {
    tasks.clear();
    return {};
  }
  if (!v.is_array()) return config::TypeError(v, where, "list of tasks");
  // Tasks are built in a separate vector, so when any task fails, the caller's list keeps its old
  // contents.
  std::vector<SyncTaskRef> out;
  for (size_t i = 0; i < v.size(); ++i) {
    auto t = std::make_shared<SyncTask>();
    // The index goes into the path, so errors read "tasks[1].syncdur".
    if (Error err = DecodeJson(v[i], *t, where + "[" + std::to_string(i) + "]")) return err;
    out.push_back(std::move(t));
  }
  tasks = std::move(out);
  return {};
}

}  // namespace

Error DecodeJson(const config::Json& j, Config& c, std::string_view where) {
  using config::Json;
  // Keys that are set only when non-empty or non-zero fall back to empty or 0 when absent from the
  // file, which matches what Marshal leaves out.
  const config::Field fields[] = {
      {"tasks", [&](const Json& v, const std::string& w) { return decodeTasks(v, c.Tasks, w); }},
      {"access_key",
       [&](const Json& v, const std::string& w) { return config::DecodeString(v, c.AccessKey, w); }},
      {"secret_key",
       [&](const Json& v, const std::string& w) { return config::DecodeString(v, c.SecretKey, w); }},
      {"report_mode",
       [&](const Json& v, const std::string& w) { return config::DecodeInt32(v, c.ReportMode, w); }},
      {"debug_level",
       [&](const Json& v, const std::string& w) { return config::DecodeInt32(v, c.DebugLevel, w); }},
      {"up_host", [&](const Json& v, const std::string& w) { return config::DecodeString(v, c.UpHost, w); }},
      {"rs_host", [&](const Json& v, const std::string& w) { return config::DecodeString(v, c.RsHost, w); }},
      {"ca_file", [&](const Json& v, const std::string& w) { return config::DecodeString(v, c.CAFile, w); }},
      {"request_timeout",
       [&](const Json& v, const std::string& w) { return decodeLimit(v, c.RequestTimeout, w, "seconds"); }},
      {"stall_timeout",
       [&](const Json& v, const std::string& w) { return decodeLimit(v, c.StallTimeout, w, "seconds"); }},
      {"min_rate",
       [&](const Json& v, const std::string& w) { return decodeLimit(v, c.MinRate, w, "bytes a second"); }},
  };
  return config::DecodeFields(j, fields, where);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when the bytes there are not
// one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is refused, as with "a\xff\xc3", where 0xC3 needs
  // a second byte.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // An overlong form such as "\xc0\x80" yields cp 0, below min 0x80, and is refused.
  // "\xed\xa0\x80" yields 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // '#' starts a comment wherever it stands in the file, also
          // inside a string, so it is never written as itself.
          if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '#') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      // Any other valid multi-byte sequence is copied as is, so "é" stays two raw bytes.
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes the indented layout: every line break is "\n", the prefix "\r\n"
// and one indent per level.
class Writer {
 public:
  // Each line break is the three bytes "\n\r\n", followed by four spaces for each level of depth.
  void Newline(int depth) {
    out_ += "\n\r\n";
    for (int i = 0; i < depth; ++i) out_ += "    ";
  }
  // Puts a comma before every key except an object's first, then breaks the line and indents to
  // `depth`.
  void Key(int depth, std::string_view key, bool first) {
    if (!first) out_ += ',';
    Newline(depth);
    out_ += Quote(key);
    out_ += ": ";
  }
  void Raw(std::string_view s) { out_ += s; }
  // Moves the buffer out, so a Writer yields its text once.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The opening brace goes wherever the caller stands. Keys go one level deeper, and the closing
// brace sits on its own line at `depth`. src is always the first key, so it alone passes
// first=true.
void writeTask(Writer& w, const SyncTask& t, int depth) {
  w.Raw("{");
  w.Key(depth + 1, "src", true);
  w.Raw(Quote(t.Src));
  w.Key(depth + 1, "dest", false);
  w.Raw(Quote(t.Dest));
  w.Key(depth + 1, "deletable", false);
  w.Raw(std::to_string(t.Deletable));
  w.Key(depth + 1, "syncdur", false);
  w.Raw(std::to_string(t.SyncDuration));
  if (t.MaxWait != 0) {
    w.Key(depth + 1, "maxwait", false);
    w.Raw(std::to_string(t.MaxWait));
  }
  if (t.FullScanInterval != 0) {
    w.Key(depth + 1, "full_scan_interval", false);
    w.Raw(std::to_string(t.FullScanInterval));
  }
  // A set guard is written even when it is 0, because MaxDelete being set is what decides, not its
  // value. An unset guard leaves no key, and it reads back unset.
  if (t.MaxDelete) {
    w.Key(depth + 1, "max_delete", false);
    w.Raw(std::to_string(*t.MaxDelete));
  }
  if (t.Transfers != 0) {
    w.Key(depth + 1, "transfers", false);
    w.Raw(std::to_string(t.Transfers));
  }
  w.Newline(depth);
  w.Raw("}");
}

}  // namespace

std::string Marshal(const Config& c) {
  Writer w;
  w.Raw("{");
  w.Key(1, "tasks", true);
  // An empty list is written as null rather than [].
  if (c.Tasks.empty()) {
    w.Raw("null");
  } else {
    w.Raw("[");
    for (size_t i = 0; i < c.Tasks.size(); ++i) {
      // The comma comes before the break, so each task after the first starts on a new line at
      // depth 2, just after the previous task's "}".
      if (i > 0) w.Raw(",");
      w.Newline(2);
      writeTask(w, *c.Tasks[i], 2);
    }
    w.Newline(1);
    w.Raw("]");
  }
  w.Key(1, "access_key", false);
  w.Raw(Quote(c.AccessKey));
  w.Key(1, "secret_key", false);
  w.Raw(Quote(c.SecretKey));
  w.Key(1, "report_mode", false);
  w.Raw(std::to_string(c.ReportMode));
  w.Key(1, "debug_level", false);
  w.Raw(std::to_string(c.DebugLevel));
  if (!c.UpHost.empty()) {
    w.Key(1, "up_host", false);
    w.Raw(Quote(c.UpHost));
  }
  if (!c.RsHost.empty()) {
    w.Key(1, "rs_host", false);
    w.Raw(Quote(c.RsHost));
  }
  if (!c.CAFile.empty()) {
    w.Key(1, "ca_file", false);
    w.Raw(Quote(c.CAFile));
  }
  // Written in this fixed order, and each only when non-zero, which matches decodeLimit's default
  // of 0.
  const std::pair<const char*, int32_t> limits[] = {
      {"request_timeout", c.RequestTimeout}, {"stall_timeout", c.StallTimeout}, {"min_rate", c.MinRate}};
  for (const auto& [key, value] : limits) {
    if (value == 0) continue;
    w.Key(1, key, false);
    w.Raw(std::to_string(value));
  }
  // The final "}" goes at depth 0 with no line break after it.
  w.Newline(0);
  w.Raw("}");
  return w.Take();
}

}  // namespace zendry::zendry
