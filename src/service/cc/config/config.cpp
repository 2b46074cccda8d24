#include "service/cc/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace zendry::config {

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

ParseResult Parse(std::string_view text) {
  try {
    return {Json::parse(text), {}};
  } catch (const Json::exception& e) {
    return {Json(), Error::New(e.what())};
  }
}

namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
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
    case Json::value_t::number_unsigned: return "number " + v.dump();
    case Json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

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
  std::string w = where.empty() ? "the configuration" : "field " + std::string(where);
  return Error::New("json: cannot unmarshal " + kindOf(v) + " into " + w + " of type " +
                    std::string(type));
}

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
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeInt32(const Json& v, int32_t& out, std::string_view where) {
  if (v.is_null()) return {};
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

ReadResult ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error::Errno("open " + path)};
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::Errno("read " + path);
      ::close(fd);
      return {"", err};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(content), {}};
}

}  // namespace zendry::config
