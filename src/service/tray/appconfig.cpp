/*
 * Decodes the tray program's configuration file into appConfig, and fills in defaults when the
 * file cannot be loaded.
 */
#include "service/tray/appconfig.h"

#include <array>

namespace zendry::tray {

Error DecodeJson(const config::Json& j, appConfig& c, std::string_view where) {
  // Each entry pairs a JSON key with a decoder that writes the matching member of c; as the tests'
  // "APP" shows, DecodeFields matches keys without regard to case.
  const std::array<config::Field, 5> fields{{
      {"app", [&](const config::Json& v, const std::string& w) { return config::DecodeString(v, c.App, w); }},
      {"product",
       [&](const config::Json& v, const std::string& w) { return config::DecodeString(v, c.Product, w); }},
      {"title", [&](const config::Json& v, const std::string& w) { return config::DecodeString(v, c.Title, w); }},
      {"report_mode",
       [&](const config::Json& v, const std::string& w) { return config::DecodeInt32(v, c.ReportMode, w); }},
      {"debug_level",
       [&](const config::Json& v, const std::string& w) { return config::DecodeInt32(v, c.DebugLevel, w); }},
  }};
  return config::DecodeFields(j, fields, where);
}

AppConfigResult initAppConfig(const std::string& path) {
  AppConfigResult r;
  r.err = config::LoadFile(r.conf, path);
  if (r.err) {
    r.conf.App = kDefaultApp;
    r.conf.Product = kDefaultProduct;
  }
  // This runs after the defaults, so an unloadable file gives "Zendry - " plus the default
  // product, while "{}" gives " - ".
  if (r.conf.Title.empty()) r.conf.Title = r.conf.App + " - " + r.conf.Product;
  return r;
}

std::string AppConfigPath(std::string_view argv0) { return std::string(argv0) + ".conf"; }

}  // namespace zendry::tray
