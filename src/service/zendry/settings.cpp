#include "service/zendry/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace zendry::zendry {

Settings NewSettings(const Config& config) {
  Settings s;
  s.AccessKey = config.AccessKey;
  s.SecretKey = config.SecretKey;
  s.ReportMode = config.ReportMode;
  s.DebugLevel = config.DebugLevel;
  if (!config.Tasks.empty()) {
    const SyncTask& first = *config.Tasks.front();
    s.SyncDir = first.Src;
    auto parsed = vorna::Parse(first.Dest);
    static_cast<vorna::ConfigEx&>(s) = parsed.cfg;
  }
  return s;
}

void UpdateAppSettings(const Settings& s, Config& config) {
  config.AccessKey = s.AccessKey;
  config.SecretKey = s.SecretKey;
  config.DebugLevel = s.DebugLevel;
  auto task = std::make_shared<SyncTask>();
  task->Src = s.SyncDir;
  task->Dest = s.Encode();
  if (config.Tasks.empty()) {
    config.Tasks.push_back(std::move(task));
  } else {
    config.Tasks.front() = std::move(task);
  }
}

namespace {

Error writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Errno("open " + path);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::Errno("chmod " + path);
  if (!err) {
    io::FdWriter w(fd);
    if (Error e = w.Write(data)) err = Error::Sys(e.Code() ? e.Code() : EIO, "write " + path);
  }
  if (::close(fd) != 0 && !err) err = Error::Errno("close " + path);
  return err;
}

}  // namespace

Error SaveSettings(const Config& config) {
  std::string data = Marshal(config);
  if (Error err = writeFile(ConfigDir + "/zendry.conf", data)) {
    return errors::Info(err, "saveSettings: WriteFile failed")->Detail(err);
  }
  return {};
}

Error Save(const Settings& s, Config& config) {
  UpdateAppSettings(s, config);
  if (Error err = SaveSettings(config)) return errors::Info(err, "settings.Save failed")->Detail(err);
  return {};
}

}  // namespace zendry::zendry
