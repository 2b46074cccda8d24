// The settings view: the common set-up of one folder synchronised into one
// cloud bucket, as a flat record that the settings dialog of the tray
// program and "zendrycli init" edit, and saving it back into zendry.conf.
#pragma once

#include <cstdint>
#include <string>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "service/zendry/config.h"
#include "service/zendry/context.h"
#include "stg/vorna/address.h"

namespace zendry::zendry {

// The cloud configuration (vorna::ConfigEx) is a base, so its fields are
// reached by their own names (s.Bucket, s.KeyPrefix, s.Encode()). AccessKey
// and SecretKey name the settings' own fields, which hold the account keys;
// the cloud record's two key fields (s.vorna::ConfigEx::AccessKey) keep
// whatever the first task's destination held, normally nothing, and only
// they go into Encode().
//
// Made, edited and saved by one thread; not shared.
struct Settings : vorna::ConfigEx {
  std::string AccessKey;  // the configuration's access_key
  std::string SecretKey;  // the configuration's secret_key
  std::string SyncDir;    // the first task's source
  int32_t ReportMode = 0;  // copy of report_mode
  int32_t DebugLevel = 0;  // copy of debug_level
};

// Settings from a configuration: keys, report_mode and debug_level copied;
// with at least one task, SyncDir is the first task's source and the cloud
// fields are its destination taken apart by vorna::Parse (whose error is
// ignored: a destination that is not a cloud address leaves them empty).
// Later tasks are not looked at.
Settings NewSettings(const Config& config);

// Copies the settings into `config`: access_key, secret_key and debug_level
// (report_mode is left alone), and a new first task {SyncDir, s.Encode(),
// deletable 0, syncdur 0} that replaces the old first task (the others stay;
// the old first task's "transfers" is kept) or becomes the only one.
void UpdateAppSettings(const Settings& s, Config& config);

// Replaces ctx.configDir/zendry.conf with Marshal's bytes atomically through
// ctx.env (env::SaveFile: a temporary file beside it, flushed, renamed over the
// old one), readable by the owner only (0600: it holds the secret key). A
// failure gives Info(err, "saveSettings: WriteFile failed") with the system
// error naming the path; the previous file is then left whole.
// REQUIRES: Init has set ctx.configDir.
[[nodiscard]] Error SaveSettings(const Config& config, const Context& ctx);

// UpdateAppSettings, then SaveSettings; a failure is wrapped once more as
// Info(err, "settings.Save failed"). `config` stays changed even when the
// save fails.
[[nodiscard]] Error Save(const Settings& s, Config& config, const Context& ctx);

}  // namespace zendry::zendry
