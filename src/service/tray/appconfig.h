// The tray program's own configuration: a file named after the program as
// started (its first command-line element) with ".conf" appended, in the
// JSON-with-comments form of every configuration file of the system.
//
//   { "app": "Zendry", "product": "...", "title": "...", "report_mode": 1,
//     "debug_level": 0 }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "service/cc/config/config.h"

namespace zendry::tray {

inline constexpr const char* kDefaultApp = "Zendry";
inline constexpr const char* kDefaultProduct = "沃纳云存储";

struct appConfig {
  std::string App;         // "app"
  std::string Product;     // "product"
  std::string Title;       // "title": names the main window and heads the balloon
  int32_t ReportMode = 0;  // "report_mode": 0 no reports, 1 HTML reports
  // "debug_level": the lowest level of the lines the log window shows (0
  // DEBUG, 1 INFO, ...); INFO when the key is absent. zendry.conf's key of
  // the same name sets what is logged at all, the log file's level.
  int32_t DebugLevel = 1;
};

Error DecodeJson(const config::Json& j, appConfig& c, std::string_view where);

struct AppConfigResult {
  appConfig conf;
  Error err;  // why the file could not be loaded; the defaults then apply
};

// Reads the configuration from `path`. When the file cannot be loaded
// (missing or not decodable) App and Product take their defaults ("Zendry",
// "沃纳云存储"); a file that loads but lacks them leaves them empty. An empty
// Title becomes App + " - " + Product either way.
AppConfigResult initAppConfig(const std::string& path);

// The configuration file of the program started as `argv0`.
std::string AppConfigPath(std::string_view argv0);

}  // namespace zendry::tray
