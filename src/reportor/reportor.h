// The report collector: a reporter that gathers the items of one run and,
// when the run ends, writes an HTML page about it into a report folder, one
// file per run ("report_<unix seconds>_<microseconds>.html", never
// replaced). Pages are made by a generator picked by format name; the
// module reportor/html registers the only one, "html", so programs that
// make reports link zendry_reportor_html. Each item is
// formatted as it arrives and its row streamed to a spool file (spool.h);
// the page is streamed from the spools when the run ends, so memory does not
// grow with the number of items.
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
#include "base/io/io.h"
#include "sync/proto/proto.h"

namespace zendry::reportor {

// One row of a report as it arrives: the reported item, its error text and
// when it was reported. Handed to the generator to be formatted at once; the
// collector keeps only the formatted bytes (in a spool file).
struct ItemEx {
  proto::ItemRef Item;  // never null
  // The item's error text; empty when the operation succeeded.
  std::string ErrStr;
  // Local date and time of the report, "YYYY-MM-DDTHH:MM:SS" (19 characters).
  std::string EndTime;

  // The item's own fields: row->Key, row->Fsize, ...
  const proto::Item* operator->() const { return Item.get(); }
};

// The kinds of items a report lists, by the first word of their message.
enum class Kind { kPut, kMove, kDelete };
inline constexpr Kind kKinds[] = {Kind::kPut, Kind::kMove, Kind::kDelete};

// The row sections of a page: the failed items of every kind (puts first,
// then moves, then deletes, each in report order), then every item of each
// kind in report order.
enum class Section { kFailures, kPuts, kMoves, kDeletes };

// What a run's page shows besides its rows: counters kept as the items
// arrive, so that they cost the same for ten items and for ten million.
struct RunSummary {
  struct KindTotals {
    int64_t Files = 0;   // items of the kind without an error
    int64_t Bytes = 0;   // their sizes: Fsize, FsizeOld for deletes
    int64_t Failed = 0;  // items of the kind with an error
  };
  int SuccessNum = 0;                                 // items without an error
  int FailedNum = 0;                                  // items with an error
  std::chrono::system_clock::time_point StartTime{};  // when the report started
  std::chrono::system_clock::time_point EndTime{};    // when the report ended
  std::string Source;       // as DescribeRun gave it; may be empty
  std::string Destination;  // as DescribeRun gave it (no secrets); may be empty
  KindTotals Kinds[3];      // by Kind

  const KindTotals& Of(Kind k) const { return Kinds[static_cast<int>(k)]; }
  // The rows of a section.
  int64_t Rows(Section s) const;
};

// Copies the rows of a section, as FormatRow made them, to a writer. Returns
// the writer's error unchanged, or the collector's own (a spool it cannot
// read back).
using RowCopier = std::function<Error(Section, io::Writer*)>;

// A report format. The collector formats each row when it arrives and keeps
// the bytes, then has the page written once the run ends; neither step holds
// the run's rows in memory. Both operations may run on several threads at
// once (runs of several tasks).
class Generator {
 public:
  virtual ~Generator() = default;
  // Appends the bytes of `row` (an item of `kind`) to `*out`. The same
  // bytes serve the failures section and the kind's own section.
  [[nodiscard]] virtual Error FormatRow(Kind kind, const ItemEx& row, std::string* out) const = 0;
  // Writes the whole page to `out`, calling `rows` for the rows of each
  // section it shows. Returns `out`'s or `rows`'s error unchanged, or its
  // own when it cannot make the page.
  [[nodiscard]] virtual Error WritePage(const RunSummary& run, const RowCopier& rows, io::Writer* out) const = 0;
};

// "no generator for the format": New was given a format no generator has.
extern const Error ErrNoGenerator;

// Adds or replaces the generator of `format` (not null). Generators register
// while the program starts; safe to call from any thread.
void RegisterGenerator(std::string format, std::shared_ptr<const Generator> gen);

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

// The clock of a collector; the system clock unless a test gives another.
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// The collector. One collector may serve the runs of several tasks at once:
// it keeps the state of one run per calling thread (a run calls StartReport,
// Report and EndReport from its own thread), so overlapping runs never mix
// their items and each gets its own report. Safe for concurrent use.
//
// Memory: a run's report costs its counters and a write buffer per section
// in use (Spool::kBufferSize), however many items it has. The rows wait in
// spool files in the report folder (removed from its listing at once, see
// spool.h) until the page is written.
class Instance final : public proto::Reporter, public RunControl {
 public:
  // Use New. `env` must outlive the collector.
  Instance(std::string reportDir, std::shared_ptr<const Generator> generator, env::Env* env, TimeSource now);
  ~Instance() override;

  // The calling thread's run: StartTime := now; counts 0; the rows of its
  // previous run are dropped (their spools closed). EndTime is kept. Spool
  // files whose names could not be removed earlier are removed now.
  void StartReport() override;
  // Adds a row to the calling thread's run, stamped with the local time:
  // counted as failed when the item carries an error, else as succeeded, and
  // listed under Moves, Puts or Deletes when SyncMsg begins with "Move",
  // "Put" or "Delete" (tested in this order); other items are counted only.
  // A null item is ignored. The row is formatted at once and appended to
  // the spool of its kind (and to that of the kind's failures). When a
  // spool cannot be made or written (a full disk), the run's spools are
  // closed, the items are still counted and the run writes no page.
  void Report(proto::ItemRef item) override;
  // Both arguments are ignored; the collected counts are used. EndTime :=
  // now; writes the page of the calling thread's run by streaming its
  // spools into a scratch file in the report folder, flushes it and names
  // it reportPath(EndTime, 0) (owner-only). A page is never replaced: when
  // that name is taken (runs that end together, a clock set back) the next
  // of reportPath(EndTime, 1), (EndTime, 2), ... that is free is used.
  // Failures are logged at Warn level and leave no file behind:
  // "reportor: generate failed" (the generator's own error) or "reportor:
  // write generated report to file failed" (any file's failure, a spool's
  // included: "spool the run's items: ..."). Success is logged at Info level
  // ("report was generated in:" and the path). The run's rows are kept
  // until the thread's next StartReport, so EndReport may repeat.
  void EndReport(int failCount, Error err) override;

  void DescribeRun(std::string_view source, std::string_view destination) override;
  void DropReport() override;

  // The n-th choice of a report file's path for an end time:
  // reportDir/"report_<Unix seconds>_<microseconds, 6 digits>.html" for
  // n = 0, with "_<n + 1>" before ".html" for later choices.
  std::string reportPath(std::chrono::system_clock::time_point endTime, int n = 0) const;

  // Names tried for one page before EndReport gives up (EEXIST, logged).
  static constexpr int kNameTries = 1000;

 private:
  struct Run;
  Run& runOfThisThread();  // locks mu_ for the look-up only
  void removeLeftovers();
  // Writes the run's page; *path is the name it got.
  Error writePage(Run& run, std::string* path, bool* generatorFailed);
  // Gives the finished scratch file `tmp` the first free report name.
  Error namePage(const std::string& tmp, std::chrono::system_clock::time_point endTime, std::string* path);

  const std::string reportDir_;
  const std::shared_ptr<const Generator> generator_;
  env::Env* const env_;
  const TimeSource now_;
  std::mutex mu_;
  // One run per reporting thread; the map is guarded by mu_, a run's
  // contents belong to its thread (map nodes stay where they are while
  // other threads add theirs).
  std::map<std::thread::id, std::unique_ptr<Run>> runs_;
  // Spool files whose names could not be removed; guarded by mu_.
  std::vector<std::string> leftovers_;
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
// Removes the scratch files a killed process left in the folder (see
// RemoveScratchFiles in spool.h; a failure there is logged only). `now` is
// the clock (null: the system clock).
[[nodiscard]] NewResult New(std::string_view reportDir, std::string_view format,
                            env::Env* env = env::Env::Default(), TimeSource now = nullptr);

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
