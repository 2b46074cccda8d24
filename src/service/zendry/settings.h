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

// The account keys are the settings' own fields; the cloud destination is a
// field of its own (Dest), whose two key fields keep whatever the first
// task's destination held, normally nothing, and only they go into
// Dest.Encode(). Holding the destination beside the keys, not as a base,
// keeps one name for each key: s.SecretKey is always the account's.
//
// Made, edited and saved by one thread; not shared.
struct Settings {
  std::string AccessKey;  // the configuration's access_key
  std::string SecretKey;  // the configuration's secret_key
  std::string SyncDir;    // the first task's source
  int32_t ReportMode = 0;  // copy of report_mode
  int32_t DebugLevel = 0;  // copy of debug_level
  vorna::ConfigEx Dest;   // the first task's destination as a cloud address
};

// Settings from a configuration: keys, report_mode and debug_level copied;
// with at least one task, SyncDir is the first task's source and the cloud
// fields are its destination taken apart by vorna::Parse (whose error is
// ignored: a destination that is not a cloud address leaves them empty).
// Later tasks are not looked at.
Settings NewSettings(const Config& config);

// Copies the settings into `config`: access_key, secret_key and debug_level
// (report_mode is left alone), and a new first task {SyncDir, s.Dest.Encode(),
// deletable 0, syncdur 0} that replaces the old first task (the others stay;
// the old first task's "transfers" is kept) or becomes the only one.
void UpdateAppSettings(const Settings& s, Config& config);

// Makes {src, dest, deletable 0, syncdur 0} the first task of `config`, as
// UpdateAppSettings does with the settings' cloud address: the old first
// task's "transfers" is kept, the other tasks stay. For destinations that
// are no cloud bucket (a folder, an FTP address), which need no keys.
void SetFirstTask(Config& config, std::string src, std::string dest);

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
