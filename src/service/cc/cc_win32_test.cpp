// The Windows home lookup: HOME, USERPROFILE, then HOMEDRIVE with HOMEPATH,
// read as UTF-16 from the process environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/env/winapi.h"
#include "service/cc/cc.h"
#include "testutil/testutil.h"

namespace zendry::cc {
namespace {

constexpr std::array<const wchar_t*, 4> kNames = {L"HOME", L"USERPROFILE", L"HOMEDRIVE",
                                                  L"HOMEPATH"};

// The buffer holds the largest value the call can return; a result of 0, or one at least the
// buffer size, is read as unset.
std::optional<std::wstring> get(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(buf, n);
}

// Passing a null value to SetEnvironmentVariableW deletes the variable.
void set(const wchar_t* name, const std::optional<std::string>& value) {
  std::wstring wide;
  if (value) (void)env::win32::Widen(*value, &wide);
  ::SetEnvironmentVariableW(name, value ? wide.c_str() : nullptr);
}

// Sets the four home variables for one test and puts the old values back.
class HomeEnv {
 public:
  // Saves all four values before any case changes them; the destructor writes them back, deleting
  // those that were unset.
  HomeEnv() {
    for (size_t i = 0; i < kNames.size(); ++i) saved_[i] = get(kNames[i]);
  }
  ~HomeEnv() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      ::SetEnvironmentVariableW(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
  }
  void Set(const std::array<std::optional<std::string>, 4>& values) {
    for (size_t i = 0; i < kNames.size(); ++i) set(kNames[i], values[i]);
  }

 private:
  std::array<std::optional<std::wstring>, 4> saved_;
};

TEST(GetConfigDir, TriesHomeThenTheProfileThenDriveAndPath) {
  testutil::TempDir tmp;
  const std::string t = tmp.path();
  // A path with non-ASCII bytes must come back from GetConfigDir unchanged after passing through
  // the wide-character environment.
  const std::string umlaut = "\xc3\xbc";
  struct Case {
    const char* name;
    std::array<std::optional<std::string>, 4> vars;  // HOME, USERPROFILE, HOMEDRIVE, HOMEPATH
    std::string want;
  };
  // In "empty profile falls through" both HOME and USERPROFILE are empty, so the drive and the
  // backslash path are joined and "/.zendry" appended as text, giving t + "\d/.zendry" with mixed
  // separators.
  const Case cases[] = {
      {"home wins", {t + "/h", t + "/p", t, "/d"}, t + "/h/.zendry"},
      {"profile next", {std::nullopt, t + "/p", t, "/d"}, t + "/p/.zendry"},
      {"empty profile falls through", {"", "", t, "\\d"}, t + "\\d/.zendry"},
      {"path alone", {std::nullopt, std::nullopt, std::nullopt, t + "/only"}, t + "/only/.zendry"},
      {"not ascii", {t + "/" + umlaut, std::nullopt, std::nullopt, std::nullopt},
       t + "/" + umlaut + "/.zendry"},
  };
  HomeEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set(c.vars);
    auto r = GetConfigDir("zendry");
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.dir, c.want);
    env::FileInfo info;
    ASSERT_FALSE(env::Env::Default()->Stat(c.want, &info)) << "folder not created";
    EXPECT_EQ(info.type, env::FileType::kDirectory);
  }
  // With all four unset no group yields a value, so the result is an empty path with
  // ErrHomeNotFound.
  env.Set({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto none = GetConfigDir("zendry");
  EXPECT_EQ(none.dir, "");
  EXPECT_EQ(none.err, ErrHomeNotFound);
}

}  // namespace
}  // namespace zendry::cc
