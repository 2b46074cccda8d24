/*
 * Holds the tray program's start-up helpers: restart detection, the lock loop with an injected
 * clock and sleeper, the log fan-out, the report writer chosen by mode, and the Windows folder
 * that holds Notepad.
 */
#include "service/tray/startup.h"

#include <cerrno>

#include "base/errors/errors.h"
#include "reportor/html/html.h"
#include "reportor/reportor.h"

namespace zendry::tray {

bool IsRestart(const std::vector<std::string>& args) { return args.size() == 2 && args[1] == kRestartArg; }

Error TakeLock(const std::function<Error()>& take, bool restarted, std::chrono::milliseconds patience,
               const Clock& now, const Sleeper& sleep) {
  // The deadline is fixed before the first try, so the time spent in take() counts toward the
  // patience.
  const auto end = now() + patience;
  while (true) {
    Error err = take();
    // The deadline is checked only after a try, so at least one try is made even with zero
    // patience.
    if (!err || !restarted || err != Error::Sys(EWOULDBLOCK) || now() >= end) return err;
    sleep(kLockRetry);
  }
}

Error MultiWriter::Write(std::string_view data) {
  for (const auto& w : ws_) {
    // A writer after the one that fails never sees this write.
    if (Error err = w->Write(data)) return err;
  }
  return {};
}

ReportWriterResult ReportWriter(int mode, const std::string& configDir) {
  switch (mode) {
    case 0:
      // Mode 0 returns the nil reporter rather than a null pointer, and configDir is not used.
      return {reportor::NilInstance, {}};
    case 1: {
      // The HTML backend is registered before reportor::New looks it up by the name "html".
      reportor::html::Register();
      auto made = reportor::New(configDir + "/reportor", "html");
      if (made.err) return {nullptr, errors::Info(made.err, "reportor.New failed")->Detail(made.err)};
      return {made.instance, {}};
    }
    default:
      return {nullptr, Error::New("invalid report mode")};
  }
}

std::string WinDir(const std::function<std::string(const char* name)>& getenv) {
  for (const char* name : {"WINDIR", "SYSTEMROOT"}) {
    std::string v = getenv(name);
    if (!v.empty()) return v;
  }
  return "C:\\Windows";
}

std::string NotepadPath(const std::string& winDir) { return winDir + "\\notepad.exe"; }

}  // namespace zendry::tray
