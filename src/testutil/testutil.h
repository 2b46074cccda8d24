// Helpers for tests: a temporary folder removed with everything in it when
// the test ends, and whole-file reads and writes that fail the test on error.
#pragma once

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

// Sets the environment variable `name` to `value`, or removes it when
// `value` is null, for this process and the programs it starts.
void SetEnv(const std::string& name, const char* value);

// Path of a program built by this project (ZENDRY_BINARY_DIR/<rel>).
std::string BuiltProgram(std::string_view rel);

}  // namespace zendry::testutil
