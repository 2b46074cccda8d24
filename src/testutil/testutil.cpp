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

std::string BuiltProgram(std::string_view rel) {
#ifdef ZENDRY_BINARY_DIR
  return std::string(ZENDRY_BINARY_DIR) + "/" + std::string(rel);
#else
  return std::string(rel);
#endif
}

}  // namespace zendry::testutil
