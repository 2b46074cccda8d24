#include "service/tray/conffile.h"

#include <cerrno>

#include "base/errors/errors.h"

namespace zendry::tray {

ConfRead ReadConf(env::Env& env, const std::string& path) {
  std::string text;
  Error err = env::ReadFile(env, path, kConfLimit, &text);
  if (err == Error::Sys(ENOENT)) return {std::nullopt, {}};
  if (err) return {std::nullopt, errors::Info(err, "read", path)->Detail(err)};
  return {std::move(text), {}};
}

namespace {

// Writes `data` to a new file beside `path` named for `stamp`, never over an
// existing one; returns the name used.
Error keepCopy(env::Env& env, const std::string& path, std::string_view stamp, const std::string& data,
               std::string* name) {
  const std::string base = confedit::BrokenCopyName(path, stamp);
  for (int n = 1; n <= 100; ++n) {
    *name = n == 1 ? base : base + "-" + std::to_string(n);
    std::unique_ptr<env::WritableFile> f;
    Error err = env.NewWritableFile(*name, env::OpenMode::kExclusive, 0600, &f);
    if (err == Error::Sys(EEXIST)) continue;
    if (!err) err = f->Write(data);
    if (!err) err = f->Sync();
    if (f) {
      if (Error cerr = f->Close(); !err) err = cerr;
    }
    if (!err) err = env.SyncDir(env::DirName(*name));
    if (err) {
      (void)env.RemoveFile(*name);
      return errors::Info(err, "copy", path, *name)->Detail(err);
    }
    return {};
  }
  Error err = Error::Sys(EEXIST);
  return errors::Info(err, "copy", path, base)->Detail(err);
}

}  // namespace

ConfSaved SaveConf(env::Env& env, const std::string& path, const confedit::Fields& shown,
                   const confedit::Fields& edited, std::string_view stamp) {
  ConfSaved out;
  ConfRead now = ReadConf(env, path);
  if (now.err) {
    out.err = now.err;
    return out;
  }
  if (!now.text) {
    out.text = confedit::NewFile(edited);
  } else if (confedit::Inspect(*now.text).broken) {
    if (Error err = keepCopy(env, path, stamp, *now.text, &out.brokenCopy)) {
      out.err = err;
      out.brokenCopy.clear();
      return out;
    }
    out.text = confedit::NewFile(edited);
  } else {
    confedit::EditResult r = confedit::Apply(*now.text, shown, edited);
    if (r.err) {
      out.err = errors::Info(r.err, "confedit.Apply failed")->Detail(r.err);
      return out;
    }
    out.text = std::move(r.text);
  }
  if (Error err = env::SaveFile(env, path, out.text, 0600)) {
    out.err = errors::Info(err, "save", path)->Detail(err);
  }
  return out;
}

}  // namespace zendry::tray
