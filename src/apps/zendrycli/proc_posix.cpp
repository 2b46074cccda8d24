#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "apps/zendrycli/proc.h"

namespace zendry::zendrycli {

std::string ProgramOf(int64_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";  // the program was replaced since it started
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<long long> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> StartedAt(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The program's name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: the fields after it start after the last ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields 3 to 21, then field 22: the start time in clock ticks since boot.
  for (int i = 3; i <= 21; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::optional<long long> boot = bootTime();
  if (hz <= 0 || !boot) return std::nullopt;
  const auto sinceBoot = std::chrono::milliseconds(static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + sinceBoot;
}

}  // namespace zendry::zendrycli
