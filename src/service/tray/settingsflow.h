// The settings dialog's work apart from its window: what it shows (title,
// rows, the notice about the file), the file as read when it opens, the
// save on OK into the file as it is then, and the service going on with
// what was saved. Both trays' dialogs use it. Window thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "service/tray/confedit.h"
#include "service/tray/conffile.h"
#include "base/env/env.h"
#include "base/errors/error.h"
#include "service/zendry/zendry.h"

namespace zendry::tray {

// One row of the dialog: the field's name and its label.
struct SettingsRow {
  const char* name;  // "AccessKey", "SecretKey", "SyncDir", "Bucket", "KeyPrefix"
  const char* label;
};
inline constexpr std::array<SettingsRow, 5> kSettingsRows{{
    {"AccessKey", "AccessKey:"},
    {"SecretKey", "SecretKey:"},
    {"SyncDir", "同步源目录:"},
    {"Bucket", "空间名(Bucket):"},
    {"KeyPrefix", "Key前缀:"},
}};
inline constexpr const char* kOkText = "确认(&O)";
inline constexpr const char* kCancelText = "取消(&C)";
// Put before the reason a save failed, below the fields.
inline constexpr const char* kSaveFailed = "保存失败：";
// The Bucket field's hint when the first destination is not a bucket.
inline constexpr const char* kNotABucket = "（不是云存储空间）";

// The field of `f` named `name` (one of kSettingsRows).
std::string* FieldOf(confedit::Fields& f, std::string_view name);

// The dialog's title for the application name `app`: `app` + " 同步配置".
std::string SettingsTitle(const std::string& app);

// What the dialog tells about the file and the first destination, in one or
// two sentences; empty when there is nothing to tell.
std::string SettingsNotice(const confedit::View& view, const Error& readError);

// True when the first destination is something other than a bucket.
bool NotABucket(const confedit::View& view);

// The file `path` from the dialog's opening to its OK.
class SettingsSession {
 public:
  // Reads and inspects the file; a read failure or a broken file is logged
  // at Warn level and told in the dialog.
  SettingsSession(env::Env& env, std::string path);

  const confedit::View& view() const { return view_; }
  const Error& readError() const { return readErr_; }

  // Saves `edited` into the file as it is now (conffile.h; a broken file is
  // refused). Errors are logged ("initSettings: saveSettings failed") and
  // returned; the dialog then stays open.
  Error Save(const confedit::Fields& edited);
  // The bytes saved by the last successful Save.
  const std::string& saved() const { return saved_; }

 private:
  env::Env& env_;
  const std::string path_;
  Error readErr_;
  confedit::View view_;
  std::string saved_;
};

// Hands the saved file `saved` to the service and starts its tasks (the
// start-up case, no task running yet). Errors:
//   "initSettings: config.Load failed"   the saved text does not load
//   "initSettings: startTask failed"     a task cannot start
Error StartSaved(::zendry::zendry::App& service, const std::string& saved);

}  // namespace zendry::tray
