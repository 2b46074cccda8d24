/*
 * Converts between the flat Settings record and a Config, and writes the Config into zendry.conf
 * through the context's file layer. Save runs UpdateAppSettings and then SaveSettings, so the
 * Config passed in changes even when the write fails.
 */
#include "service/zendry/settings.h"

#include "base/check/check.h"
#include "base/errors/errors.h"

namespace zendry::zendry {

Settings NewSettings(const Config& config) {
  Settings s;
  s.AccessKey = config.AccessKey;
  s.SecretKey = config.SecretKey;
  s.ReportMode = config.ReportMode;
  s.DebugLevel = config.DebugLevel;
  if (!config.Tasks.empty()) {
    const SyncTask& first = *config.Tasks.front();
    s.SyncDir = first.Src;
    // The parse error is not checked: a destination that is no cloud address leaves the cloud
    // fields empty.
    auto parsed = vorna::Parse(first.Dest);
    s.Dest = parsed.cfg;
  }
  return s;
}

void UpdateAppSettings(const Settings& s, Config& config) {
  config.AccessKey = s.AccessKey;
  config.SecretKey = s.SecretKey;
  config.DebugLevel = s.DebugLevel;
  SetFirstTask(config, s.SyncDir, s.Dest.Encode());
}

void SetFirstTask(Config& config, std::string src, std::string dest) {
  // A new task object replaces the old one rather than editing it, so any holder of the old first
  // task keeps its record unchanged.
  auto task = std::make_shared<SyncTask>();
  task->Src = std::move(src);
  task->Dest = std::move(dest);
  // The dialog does not show the number of uploads at once; a number set
  // in the file stays.
  if (!config.Tasks.empty()) task->Transfers = config.Tasks.front()->Transfers;
  if (config.Tasks.empty()) {
    config.Tasks.push_back(std::move(task));
  } else {
    config.Tasks.front() = std::move(task);
  }
}

Error SaveSettings(const Config& config, const Context& ctx) {
  ZENDRY_REQUIRES(!ctx.configDir.empty());
  const std::string path = ctx.configDir + "/zendry.conf";
  if (Error err = env::SaveFile(*ctx.env, path, Marshal(config), 0600)) {
    // A failure with a system code is rebuilt so its text names the path; others pass through as
    // they are.
    Error named = err.Code() ? Error::Sys(err.Code(), "save " + path) : err;
    return errors::Info(named, "saveSettings: WriteFile failed")->Detail(named);
  }
  return {};
}

Error Save(const Settings& s, Config& config, const Context& ctx) {
  UpdateAppSettings(s, config);
  if (Error err = SaveSettings(config, ctx)) return errors::Info(err, "settings.Save failed")->Detail(err);
  return {};
}

}  // namespace zendry::zendry
