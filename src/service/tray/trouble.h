// Trouble made visible: which tasks' runs keep failing, and the last error
// in one line. The tray reporter tells it how each run ended; a tap on the
// log tells it about runs that failed before they could report anything
// (a destination that cannot be opened, a wrong key). The tray shows an
// error badge on its idle icon while any task is in trouble, puts the last
// error in its tool tip, and says so in a balloon once per series of
// failures; a clean run of the task clears it.
//
// Tasks are told apart by their sync threads: each task runs on a thread of
// its own for the life of the process, and a run reports and logs on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io/io.h"

namespace zendry::tray {

// `text` as one line of at most `max` bytes (cut at a character boundary,
// "…" added): control characters become blanks, runs of blanks one blank,
// every occurrence of one of `secrets` (non-empty ones) "***", and the value
// of any "secret_key=" in an address too.
std::string OneLine(std::string_view text, const std::vector<std::string>& secrets, size_t max = 160);

// The one-line summary of a logged error chain (" ==> <cause> ~ <step>"
// lines, top to bottom): the deepest step and the cause, "<step>: <cause>";
// the text's first line when it holds no chain.
std::string ChainSummary(std::string_view logText);

// The state: pure, safe for concurrent use.
class Trouble {
 public:
  struct Change {
    bool entered = false;  // the first failure of a series: tell the user
    bool cleared = false;  // the last task in trouble ran cleanly
    bool inTrouble = false;
    std::string last;  // the last error, when in trouble
  };
  // A run of the task on thread `who` failed with `what`.
  Change Failed(std::thread::id who, std::string what);
  // A run of the task on thread `who` ended cleanly.
  Change Succeeded(std::thread::id who);
  // The state now (entered and cleared false).
  Change Now();

 private:
  std::mutex mu_;
  std::set<std::thread::id> failing_;  // guarded by mu_
  std::string last_;                   // guarded by mu_
};

// Where run outcomes go. Any thread; the calling thread names the task.
class TroubleSink {
 public:
  virtual ~TroubleSink() = default;
  virtual void RunFailed(std::string what) = 0;
  virtual void RunSucceeded() = 0;
};

// The log tap: a writer that passes nothing on, and tells `sink` of every
// logged "travix.Run failed" chain (a Warn line whose first line ends so: a
// run that failed as a whole). Never fails.
class FailureTap final : public io::Writer {
 public:
  explicit FailureTap(std::shared_ptr<TroubleSink> sink) : sink_(std::move(sink)) {}
  Error Write(std::string_view data) override;

 private:
  const std::shared_ptr<TroubleSink> sink_;
};

}  // namespace zendry::tray
