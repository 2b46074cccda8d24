// Helpers for tests: a temporary folder removed with everything in it when
// the test ends, and whole-file reads and writes that fail the test on error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zendry::testutil {

// A fresh folder (mode 0700) under $TMPDIR, or else the platform's temporary
// folder, removed recursively on destruction. Its path uses "/" throughout.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Sub(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes `data` to `path`, creating missing parent folders.
void WriteFile(const std::string& path, std::string_view data);
// The whole content of `path`; fails the test and returns "" when unreadable.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Sets the modification (and access) time of the file `path` to `sec`
// seconds and `nsec` nanoseconds after 1970 (negative: before), to the
// precision the platform keeps; fails the test on error.
void SetModTime(const std::string& path, int64_t sec, long nsec);

// Sets the environment variable `name` to `value`, or removes it when
// `value` is null, for this process and the programs it starts.
void SetEnv(const std::string& name, const char* value);

// Path of a program built by this project (ZENDRY_BINARY_DIR/<rel>). When
// ZENDRY_WIN_PROGRAMS names a Windows build, a program under src/apps is
// that build's <rel>.exe instead, behind a wrapper script that starts it
// under wine with $ZENDRY_WIN_RUNNER (else the source tree's
// scripts/wine-run.sh) and hands it the caller's HOME; a missing Windows
// program fails the test.
std::string BuiltProgram(std::string_view rel);

// True when BuiltProgram gives the Windows build's programs (under wine).
bool WindowsPrograms();

// The text a program under test wrote to its standard output or error, with
// the "\r\n" line ends a Windows console program writes (its C runtime's
// text mode) read as "\n", so that one expected text serves both builds.
std::string ProgramText(std::string text);

}  // namespace zendry::testutil
