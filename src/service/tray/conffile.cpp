/*
 * Reads and saves zendry.conf for the tray. A missing file is reported as no text rather than as
 * an error. Saving follows links, reads the file as it is at that moment, and then writes either a
 * new file or Apply's edit of it. A broken file is refused with a message that sends the user to
 * the edit menu.
 */
#include "service/tray/conffile.h"

#include <cerrno>

#include "base/errors/errors.h"

namespace zendry::tray {

ConfRead ReadConf(env::Env& env, const std::string& path) {
  std::string text;
  Error err = env::ReadFile(env, path, kConfLimit, &text);
  // A missing file gives nullopt with no error, which SaveConf then treats as the case for a new
  // file.
  if (err == Error::Sys(ENOENT)) return {std::nullopt, {}};
  if (err) return {std::nullopt, errors::Info(err, "read", path)->Detail(err)};
  return {std::move(text), {}};
}

std::string BrokenRefusal(const std::string& problem) {
  return "zendry.conf 无法读取（" + problem + "），没有保存：请先用托盘菜单“编辑配置文件”改正它，再按确认。";
}

ConfSaved SaveConf(env::Env& env, const std::string& path, const confedit::Fields& shown,
                   const confedit::Fields& edited) {
  ConfSaved out;
  // The file itself, not a link to it: saving replaces the name it is
  // saved under.
  std::string file;
  if (Error err = env::FollowLinks(env, path, &file)) {
    out.err = errors::Info(err, "follow", path)->Detail(err);
    return out;
  }
  // The text is read again at save time, and only the fields that differ between shown and edited
  // are written into it, so changes made by hand in the meantime are kept.
  ConfRead now = ReadConf(env, file);
  if (now.err) {
    out.err = now.err;
    return out;
  }
  if (!now.text) {
    out.text = confedit::NewFile(edited);
  } else if (confedit::View v = confedit::Inspect(*now.text); v.broken) {
    Error err = Error::New(BrokenRefusal(v.problem));
    out.err = errors::Info(err, "broken", path)->Detail(err);
    return out;
  } else {
    confedit::EditResult r = confedit::Apply(*now.text, shown, edited);
    if (r.err) {
      out.err = errors::Info(r.err, "confedit.Apply failed")->Detail(r.err);
      return out;
    }
    out.text = std::move(r.text);
  }
  // Mode 0600 lets only the owner read and write the file that holds the keys.
  if (Error err = env::SaveFile(env, file, out.text, 0600)) {
    out.err = errors::Info(err, "save", path)->Detail(err);
  }
  return out;
}

}  // namespace zendry::tray
