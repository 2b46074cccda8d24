// The report collector: a reporter that gathers the items of one run and,
// when the run ends, writes an HTML page about it into a report folder
// ("report_<unix seconds>.html"). Pages are made by a generator picked by
// format name; the module reportor/html registers the only one, "html", so
// programs that make reports link zendry_reportor_html.
//
// NilInstance is a reporter that ignores every call, for when reports are
// switched off.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "sync/proto/proto.h"

namespace zendry::reportor {

// One row of a report: the reported item, its error text and when it was
// reported.
struct ItemEx {
  proto::ItemRef Item;  // never null
  // The item's error text; empty when the operation succeeded.
  std::string ErrStr;
  // Local date and time of the report, "YYYY-MM-DDTHH:MM:SS" (19 characters).
  std::string EndTime;

  // The item's own fields: row->Key, row->Fsize, ...
  const proto::Item* operator->() const { return Item.get(); }
};

// The state of one run's report, handed to the generator.
struct RunReport {
  std::vector<ItemEx> Puts;                           // items whose message begins with "Put"
  std::vector<ItemEx> Moves;                          // ... with "Move"
  std::vector<ItemEx> Deletes;                        // ... with "Delete"
  int SuccessNum = 0;                                 // items without an error
  int FailedNum = 0;                                  // items with an error
  std::chrono::system_clock::time_point StartTime{};  // when the report started
  std::chrono::system_clock::time_point EndTime{};    // when the report ended
  std::string Source;       // as DescribeRun gave it; may be empty
  std::string Destination;  // as DescribeRun gave it (no secrets); may be empty
};

struct GenResult {
  std::string content;
  Error err;
};
// Turns the state of a run into the content of its report file.
using Generator = std::function<GenResult(const RunReport&)>;

// "no generator for the format": New was given a format no generator has.
extern const Error ErrNoGenerator;

// Adds or replaces the generator of `format`. Generators register while the
// program starts; safe to call from any thread.
void RegisterGenerator(std::string format, Generator gen);

// What a task's runner can tell a reporter besides the three reporter
// operations, for the calling thread's run (after its StartReport).
class RunControl {
 public:
  virtual ~RunControl() = default;
  // The run's source and destination as the report shows them; pass them
  // through ShownAddress first.
  virtual void DescribeRun(std::string_view source, std::string_view destination) = 0;
  // Ends the run without writing its report (a task's repeated failure
  // needs no new page).
  virtual void DropReport() = 0;
};

// An address (or a ";" list of them) as a report or a person may see it:
// the account keys of "vorna:" parts and the password of "ftp://" parts
// are left out; other parts are shown as they are.
std::string ShownAddress(std::string_view address);

// The collector. One collector may serve the runs of several tasks at once:
// it keeps one RunReport per calling thread (a run calls StartReport, Report and
// EndReport from its own thread), so overlapping runs never mix their items
// and each gets its own report. Safe for concurrent use.
class Instance final : public proto::Reporter, public RunControl {
 public:
  // Use New. `env` must outlive the collector.
  Instance(std::string reportDir, Generator generator, env::Env* env);

  // The calling thread's run: StartTime := now; counts 0; the three lists
  // emptied. EndTime is kept.
  void StartReport() override;
  // Adds a row to the calling thread's run, stamped with the local time:
  // counted as failed when the item carries an error, else as succeeded, and
  // listed under Moves, Puts or Deletes when SyncMsg begins with "Move",
  // "Put" or "Delete" (tested in this order); other items are counted only.
  // A null item is ignored.
  void Report(proto::ItemRef item) override;
  // Both arguments are ignored; the collected counts are used. EndTime :=
  // now; generates the page of the calling thread's run and saves it
  // atomically (env::SaveFile, owner-only) as reportDir/"report_<Unix
  // seconds of EndTime>.html", replacing a file of that name. Failures are logged at Warn level
  // ("reportor: generate failed", "reportor: write generated report to file
  // failed") and otherwise ignored; success is logged at Info level ("report
  // was generated in:" and the path). The run's rows are kept until the
  // thread's next StartReport.
  void EndReport(int failCount, Error err) override;

  void DescribeRun(std::string_view source, std::string_view destination) override;
  void DropReport() override;

  // The report file's path for an end time.
  std::string reportPath(std::chrono::system_clock::time_point endTime) const;

 private:
  RunReport& runOfThisThread();  // REQUIRES: mu_ held

  const std::string reportDir_;
  const Generator generator_;
  env::Env* const env_;
  std::mutex mu_;
  // One run per reporting thread; guarded by mu_. Generation and writing
  // happen on a copy, outside the lock.
  std::map<std::thread::id, RunReport> runs_;
};

struct NewResult {
  std::shared_ptr<Instance> instance;  // null on failure
  Error err;
};

// A collector that writes its reports into `reportDir` in `format`.
// Fails with ErrNoGenerator for an unknown format; creates `reportDir` and
// its missing parents (mode 0700) through `env` and fails with the file
// system's error (with the path in its text) when that fails. A file in the
// place of the folder passes here and makes every write fail (logged).
[[nodiscard]] NewResult New(std::string_view reportDir, std::string_view format,
                            env::Env* env = env::Env::Default());

// A reporter whose three operations do nothing.
class nilReporter final : public proto::Reporter {
 public:
  void StartReport() override {}
  void Report(proto::ItemRef) override {}
  void EndReport(int, Error) override {}
};
extern const std::shared_ptr<proto::Reporter> NilInstance;

// Time texts of a report.
// "YYYY-MM-DDTHH:MM:SS" in the local zone (an item's EndTime).
std::string formatItemTime(std::chrono::system_clock::time_point t);
// "YYYY-MM-DD HH:MM:SS[.fraction] +hhmm ZONE" in the local zone, the
// fraction with up to nine digits and no trailing zeros (StartTime, EndTime).
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace zendry::reportor
