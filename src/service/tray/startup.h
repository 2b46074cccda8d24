// The tray program's start-up and its outside programs, apart from windows:
// the restart argument and the single-instance lock, the fan-out of the log,
// the report writer, and the Windows folder that holds Notepad.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "sync/proto/proto.h"

namespace zendry::tray {

// The program's command-line argument after a restart of its own: the
// single-instance lock is still taken, but the program waits a little for
// the ending copy to let go of it.
inline constexpr const char* kRestartArg = "--restart";

// True when the only argument is "--restart".
bool IsRestart(const std::vector<std::string>& args);

// How long a restarted program waits for the lock, and how often it tries.
inline constexpr std::chrono::milliseconds kRestartPatience{5000};
inline constexpr std::chrono::milliseconds kLockRetry{100};

// Takes the single-instance lock with `take` (which returns the bare
// EWOULDBLOCK error while another process holds it). Without `restarted`
// one try decides; with it, a held lock is tried again every kLockRetry
// (`sleep`) until `patience` has passed by `now`, so that the copy that
// restarted this one can end first. Other errors end the waiting at once.
// Returns the last error of `take`, none once the lock is held.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Error TakeLock(const std::function<Error()>& take, bool restarted, std::chrono::milliseconds patience,
               const Clock& now, const Sleeper& sleep);

// The fan-out writer: each write goes to the writers in order and stops at
// the first that fails.
class MultiWriter final : public io::Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<io::Writer>> ws) : ws_(std::move(ws)) {}
  Error Write(std::string_view data) override;

 private:
  const std::vector<std::shared_ptr<io::Writer>> ws_;
};

// The report writer for the program's report_mode: 0 none, 1 HTML reports
// in `configDir`/reportor. Errors: "reportor.New failed" with the cause;
// "invalid report mode" for any other value.
struct ReportWriterResult {
  std::shared_ptr<proto::Reporter> reporter;
  Error err;
};
ReportWriterResult ReportWriter(int mode, const std::string& configDir);

// The Windows folder: the first non-empty of the environment variables
// WINDIR and SYSTEMROOT (read through `getenv`), else "C:\Windows".
std::string WinDir(const std::function<std::string(const char* name)>& getenv);

// Notepad in the Windows folder `winDir`.
std::string NotepadPath(const std::string& winDir);

}  // namespace zendry::tray
