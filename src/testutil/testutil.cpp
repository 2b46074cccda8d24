#include "testutil/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace zendry::testutil {
namespace {

namespace fs = std::filesystem;

// $TMPDIR when set (on every platform, so a test run can choose), else the
// platform's temporary folder, with "/" between names.
fs::path TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return fs::path(tmp);
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : root;
}

}  // namespace

TempDir::TempDir() {
  // create_directory fails on an existing name, so a name taken by a
  // parallel test process is simply skipped.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const fs::path root = TempRoot();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        root / ("zendry-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = candidate.generic_string();
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder under " << root.generic_string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable again so that tests that took rights away
  // still clean up.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

namespace {

// The folder of this build: programs and their wrappers live below it.
std::string BinaryDir() {
#ifdef ZENDRY_BINARY_DIR
  return ZENDRY_BINARY_DIR;
#else
  return ".";
#endif
}

// The source tree, where the runner of Windows programs is.
std::string SourceDir() {
#ifdef ZENDRY_SOURCE_DIR
  return ZENDRY_SOURCE_DIR;
#else
  return ".";
#endif
}

// `s` as one word of a POSIX shell command.
std::string ShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes `text` to the executable file `path` unless it holds that already.
// Tests of one program run in parallel processes: each writes its own
// temporary file and renames it over the wrapper, so none sees half a file.
void WriteExecutable(const fs::path& path, const std::string& text) {
  std::error_code ec;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream have;
    if (in) have << in.rdbuf();
    if (in && have.str() == text) return;
  }
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp" + std::to_string(std::random_device{}());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      ADD_FAILURE() << "cannot write " << tmp.generic_string();
      return;
    }
  }
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, ec);
  fs::rename(tmp, path, ec);
  if (ec) ADD_FAILURE() << "cannot rename " << tmp.generic_string() << ": " << ec.message();
}

}  // namespace

bool WindowsPrograms() {
  const char* win = std::getenv("ZENDRY_WIN_PROGRAMS");
  return win && *win;
}

std::string ProgramText(std::string text) {
  if (!WindowsPrograms()) return text;
  size_t to = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[to++] = text[i];
  }
  text.resize(to);
  return text;
}

std::string BuiltProgram(std::string_view rel) {
  const std::string native = BinaryDir() + "/" + std::string(rel);
  // The programs under test are those under src/apps; the tools (vornad)
  // are peers the tests talk to and stay this build's own.
  if (!WindowsPrograms() || rel.substr(0, 9) != "src/apps/") return native;
  const std::string exe = std::getenv("ZENDRY_WIN_PROGRAMS") + ("/" + std::string(rel)) + ".exe";
  if (!Exists(exe)) {
    ADD_FAILURE() << "no Windows build of " << rel << " at " << exe;
    return native;
  }
  std::string runner = SourceDir() + "/scripts/wine-run.sh";
  if (const char* r = std::getenv("ZENDRY_WIN_RUNNER"); r && *r) runner = r;
  // A wrapper that callers start like the program itself: same process
  // (the runner and wine exec in turn), so its id, exit status and a
  // SIGKILL are the Windows program's. wine hands a Windows program no HOME
  // of its own but copies WINEHOME into it: the test's HOME goes there as
  // it is, a path from the root of the current drive, which is the drive
  // that maps "/" (the tests run in a Linux folder), so the paths the
  // program prints under its home read as the test expects them.
  const std::string text = "#!/bin/sh\n"
                           "if [ -n \"${HOME:-}\" ]; then WINEHOME=$HOME; export WINEHOME; fi\n"
                           "exec " + ShellWord(runner) + " " + ShellWord(exe) + " \"$@\"\n";
  const fs::path wrapper = fs::path(BinaryDir()) / "wine-programs" / std::string(rel);
  WriteExecutable(wrapper, text);
  return wrapper.generic_string();
}

}  // namespace zendry::testutil
