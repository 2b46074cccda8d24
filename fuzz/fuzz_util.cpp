#include "fuzz_util.h"

#include <unistd.h>

#include <cstdlib>

#include "base/log/log.h"

namespace zendry::fuzz {
namespace {

// Parsers log what they skip; millions of such lines would only slow the
// fuzzer down. Errors and worse still show.
[[maybe_unused]] const bool kQuiet = [] {
  log::SetOutputLevel(log::LevelError);
  return true;
}();

}  // namespace

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string d = base + "/zendry-fuzz-" + std::to_string(getpid());
    FUZZ_CHECK(!env::Env::Default()->MkdirAll(d, 0700));
    // The folder is left behind only when the run ends with a crash.
    std::atexit([] { (void)env::Env::Default()->RemoveDir(ScratchDir()); });
    return d;
  }();
  return dir;
}

std::string WriteScratch(const std::string& name, std::string_view data) {
  const std::string path = ScratchDir() + "/" + name;
  std::unique_ptr<env::WritableFile> f;
  FUZZ_CHECK(!env::Env::Default()->NewWritableFile(path, env::OpenMode::kTruncate, 0600, &f));
  FUZZ_CHECK(!f->Write(data));
  FUZZ_CHECK(!f->Close());
  return path;
}

void RemoveScratch(const std::string& name, std::initializer_list<std::string_view> suffixes) {
  const std::string path = ScratchDir() + "/" + name;
  (void)env::Env::Default()->RemoveFile(path);
  for (std::string_view s : suffixes) (void)env::Env::Default()->RemoveFile(path + std::string(s));
}

std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view data) {
  const size_t nul = data.find('\0');
  if (nul == std::string_view::npos) return {data, {}};
  return {data.substr(0, nul), data.substr(nul + 1)};
}

}  // namespace zendry::fuzz
