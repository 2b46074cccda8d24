#include "stg/local/ino/ino.h"

#include "base/base64/base64.h"

namespace zendry::ino {
namespace {

void putLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string Encode(const Id& id) {
  std::string raw;
  raw.reserve(12);
  putLE32(&raw, static_cast<uint32_t>(id.Index));
  putLE32(&raw, static_cast<uint32_t>(id.Index >> 32));
  // Device numbers can use more than 32 bits; fold the high half in so that
  // two devices differing only there still differ.
  putLE32(&raw, static_cast<uint32_t>(id.Device ^ (id.Device >> 32)));
  return base64::UrlEncode(raw);
}

IdResult Stat(env::Env& env, const std::string& path) {
  env::FileInfo info;
  if (Error err = env.Stat(path, &info)) {
    return {{}, Error::Sys(err.Code(), "stat " + path)};
  }
  return {Id{info.ino, info.dev}, {}};
}

InoResult FileIno(env::Env& env, const std::string& path, const env::FileInfo& fi) {
  if (fi.hasId) return {Encode(Id{fi.ino, fi.dev}), {}};
  IdResult r = Stat(env, path);
  if (r.err) return {"", r.err};
  return {Encode(r.id), {}};
}

}  // namespace zendry::ino
