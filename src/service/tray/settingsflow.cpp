/*
 * Backs the settings dialog apart from its window. It maps row names to fields and builds the
 * title and the notice text. A session reads and inspects zendry.conf when the dialog opens, then
 * on OK saves through SaveConf, with the fields seen at opening as the shown values. StartSaved
 * parses the saved text into the service's configuration and starts each task.
 */
#include "service/tray/settingsflow.h"

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "service/cc/config/config.h"
#include "service/zendry/config.h"

namespace zendry::tray {

namespace svc = ::zendry::zendry;

std::string* FieldOf(confedit::Fields& f, std::string_view name) {
  if (name == "AccessKey") return &f.AccessKey;
  if (name == "SecretKey") return &f.SecretKey;
  if (name == "SyncDir") return &f.SyncDir;
  if (name == "Bucket") return &f.Bucket;
  // Any name other than the first four, KeyPrefix included, yields the KeyPrefix field.
  return &f.KeyPrefix;
}

std::string SettingsTitle(const std::string& app) { return app + " 同步配置"; }

namespace {

std::string destText(const confedit::View& v) {
  switch (v.dest) {
    case confedit::DestKind::kFolder: return "本地目录 " + v.destFolder;
    case confedit::DestKind::kFtp: return "FTP 服务器";
    case confedit::DestKind::kSeveral: return "多个目标";
    // SettingsNotice calls this only when NotABucket is true, so kNone and kBucket do not reach it
    // from there.
    default: return "其他地址";
  }
}

}  // namespace

bool NotABucket(const confedit::View& view) {
  // No destination at all is not reported, so a missing or empty file gives no destination notice.
  return view.dest != confedit::DestKind::kNone && view.dest != confedit::DestKind::kBucket;
}

std::string SettingsNotice(const confedit::View& view, const Error& readError) {
  // A read error is told before any other notice, since the view was not inspected then.
  if (readError) return "无法读取配置文件：" + readError.Text() + "。确认时会再读一次。";
  if (view.broken) {
    return "配置文件 zendry.conf 无法读取（" + view.problem + "）。请先用托盘菜单“编辑配置文件”改正它，再按确认；在此之前不会保存，文件保持原样。";
  }
  if (NotABucket(view)) {
    return "第一个任务的目标不是云存储空间，而是" + destText(view) + "；只有修改空间名或 Key前缀 时才会改为云存储空间。";
  }
  return {};
}

SettingsSession::SettingsSession(env::Env& env, std::string path) : env_(env), path_(std::move(path)) {
  ConfRead read = ReadConf(env_, path_);
  readErr_ = read.err;
  // On a read error view_ is left default-constructed. A missing file is inspected as nullopt.
  if (!read.err) view_ = read.text ? confedit::Inspect(*read.text) : confedit::Inspect(std::nullopt);
  if (read.err) errors::Info(read.err, "initSettings: ReadConf failed")->Detail(read.err)->Warn();
  if (view_.broken) log::Warn("zendry.conf cannot be read: " + view_.problem);
}

Error SettingsSession::Save(const confedit::Fields& edited) {
  // view_.fields, the values as shown at opening, are what the edit is compared against. The file
  // is read again inside SaveConf.
  ConfSaved s = SaveConf(env_, path_, view_.fields, edited);
  if (s.err) {
    errors::Info(s.err, "initSettings: saveSettings failed")->Detail(s.err)->Warn();
    return s.err;
  }
  // saved_ is only replaced on success, so a failed Save keeps the bytes of the last good one.
  saved_ = std::move(s.text);
  return {};
}

Error StartSaved(svc::App& service, const std::string& saved) {
  svc::Config conf;
  // Comments are trimmed before the text is parsed as JSON.
  auto parsed = config::Parse(config::TrimComments(saved));
  Error err = parsed.err ? parsed.err : svc::DecodeJson(parsed.json, conf, "");
  if (err) return errors::Info(err, "initSettings: config.Load failed")->Detail(err);
  // Only the Config part of the App is overwritten.
  static_cast<svc::Config&>(service) = conf;
  for (const auto& t : service.Tasks) {
    // The first task that fails ends the loop, and the tasks started before it stay started.
    if (Error err = service.StartTask(t)) return errors::Info(err, "initSettings: startTask failed")->Detail(err);
  }
  return {};
}

}  // namespace zendry::tray
