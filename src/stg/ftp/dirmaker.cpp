/*
 * Creates FTP folders through a Client and remembers each one made or found in exists_: MkdirAll
 * makes the parents first, Mkdir sends one MakeDir, and Forget drops a removed subtree.
 */
#include "stg/ftp/dirmaker.h"

#include "base/log/log.h"
#include "sync/proto/proto.h"

namespace zendry::ftp {

bool IsDir(Client& conn, std::string_view path) { return !conn.ChangeDir(path); }

Error DirMaker::MkdirAll(Client& conn, std::string_view path) {
  if (exists_.count(std::string(path))) return {};
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Trailing slashes are trimmed first, so "/a/b/" finds parent "/a"; a cut at 0 means the parent
  // is the server root, which is never made.
  const size_t cut = trimmed.rfind('/');
  if (cut != std::string_view::npos && cut != 0) {
    if (Error err = MkdirAll(conn, trimmed.substr(0, cut))) return err;
  }
  Error err = Mkdir(conn, path);
  if (!err || err == proto::ErrEntryExists) return {};
  if (IsDir(conn, path)) return {};
  return err;
}

void DirMaker::Forget(std::string_view path) {
  const std::string p(path);
  std::erase_if(exists_, [&](const auto& kv) {
    // Matches the path itself or keys below it followed by "/", so forgetting "/a" keeps "/ab".
    return kv.first == p || (kv.first.size() > p.size() && kv.first.compare(0, p.size(), p) == 0 &&
                             kv.first[p.size()] == '/');
  });
}

Error DirMaker::Mkdir(Client& conn, std::string_view path) {
  const std::string p(path);
  if (exists_.count(p)) return proto::ErrEntryExists;
  Error result;
  if (Error err = conn.MakeDir(path)) {
    if (!IsDir(conn, path)) {
      log::Warn("ftp.Mkdir failed:", p, err);
      return err;
    }
    result = proto::ErrEntryExists;
  }
  exists_[p] = true;
  return result;
}

}  // namespace zendry::ftp
