/*
 * Tests how initAppConfig handles missing, broken and partial files, the log window's default
 * level, and how the file name is derived from argv0.
 */
#include "service/tray/appconfig.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

TEST(AppConfig, DefaultsApplyOnlyWhenTheFileCannotBeLoaded) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    // A file that parses but holds a value of the wrong type also counts as a failed load.
    bool loadFails;
    appConfig want;
  };
  const std::string deflt = std::string(kDefaultApp) + " - " + kDefaultProduct;
  // Title is derived in every case: an empty one becomes App + " - " + Product, even when both are
  // empty.
  const Case cases[] = {
      {"no file", nullptr, true, {kDefaultApp, kDefaultProduct, deflt, 0}},
      {"not JSON", "{ app: x", true, {kDefaultApp, kDefaultProduct, deflt, 0}},
      {"value of the wrong type", R"({"report_mode": "1"})", true, {kDefaultApp, kDefaultProduct, deflt, 0}},
      {"no keys", "{}", false, {"", "", " - ", 0}},
      {"only a title", R"({"title": "My sync"})", false, {"", "", "My sync", 0}},
      {"only the app", R"({"app": "Z"})", false, {"Z", "", "Z - ", 0}},
      {"everything, with comments",
       "# the tray program\n{\"app\": \"A\", # name\n \"product\": \"P\",\n \"report_mode\": 1}\n",
       false,
       {"A", "P", "A - P", 1}},
      {"keys in capitals", R"({"APP": "A", "Report_Mode": 2})", false, {"A", "", "A - ", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Sub("zendry.conf");
    // With no content, no file is written, so the load fails and the defaults apply.
    if (c.content) testutil::WriteFile(path, c.content);
    auto r = initAppConfig(path);
    EXPECT_EQ(static_cast<bool>(r.err), c.loadFails) << r.err.Text();
    EXPECT_EQ(r.conf.App, c.want.App);
    EXPECT_EQ(r.conf.Product, c.want.Product);
    EXPECT_EQ(r.conf.Title, c.want.Title);
    // DebugLevel is checked separately below, because its default holds whether or not the file
    // loads.
    EXPECT_EQ(r.conf.ReportMode, c.want.ReportMode);
  }
}

TEST(AppConfig, TheLogWindowShowsInfoUnlessAskedForMore) {
  struct Case {
    const char* content;  // null: no file
    int32_t want;
  };
  // The broken file still gives 1: the member's initialiser supplies it, and initAppConfig sets no
  // default of its own for this field.
  for (const Case c : {Case{nullptr, 1}, Case{"{}", 1}, Case{R"({"debug_level": 0})", 0},
                       Case{R"({"debug_level": 2, "app": "A"})", 2}, Case{"{ broken", 1}}) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    testutil::TempDir dir;
    const std::string path = dir.Sub("zendry.conf");
    if (c.content) testutil::WriteFile(path, c.content);
    EXPECT_EQ(initAppConfig(path).conf.DebugLevel, c.want);
  }
}

// ".conf" is appended to argv0 as given, with no directory or extension removed.
TEST(AppConfig, FileIsNamedAfterTheProgramAsStarted) {
  EXPECT_EQ(AppConfigPath("/opt/zendry/zendry"), "/opt/zendry/zendry.conf");
  EXPECT_EQ(AppConfigPath("./zendry"), "./zendry.conf");
  EXPECT_EQ(AppConfigPath("zendry"), "zendry.conf");
}

}  // namespace
}  // namespace zendry::tray
