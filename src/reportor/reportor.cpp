/*
 * Keeps a process-wide registry of page generators by format name, and each thread's report state
 * for its current run. New looks up the generator and makes the report folder. Then, on each
 * thread, StartReport resets the run, and Report counts each item and has the generator format its
 * row into up to six spools: the rows of each kind and the failed rows of each kind. EndReport
 * calls writePage, which streams the summary and spooled rows through the generator into a scratch
 * file that namePage renames without replacing any page. A spool or formatting failure stops the
 * page but not the counting, and is logged when the run ends.
 */
#include "reportor/reportor.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "base/env/env.h"
#include "base/formutil/form.h"
#include "base/log/log.h"
#include "base/port/port.h"
#include "reportor/spool.h"

namespace zendry::reportor {
namespace {

using Clock = std::chrono::system_clock;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Generator>, std::less<>> generators;  // guarded by mu
};

Registry& registry() {
  static Registry r;  // made on first use, so registering at start-up is safe
  return r;
}

// Returns a shared pointer, so a caller keeps its generator even if the format is registered
// again. The transparent comparator lets a string_view be looked up without building a string.
std::shared_ptr<const Generator> lookup(std::string_view format) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.generators.find(format);
  return it == r.generators.end() ? nullptr : it->second;
}

std::tm localTm(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  return port::LocalTime(secs);
}

// Seconds east of UTC of the local time `tm` of the instant `t`: the
// local breakdown read as if it were UTC, less the instant. Not every C
// library's strftime prints %z as +hhmm, and not every tm has tm_gmtoff.
long utcOffset(Clock::time_point t, const std::tm& tm) {
  using namespace std::chrono;
  // For example, an instant at 12:00:00 UTC whose local breakdown reads 14:00:00 on the same day
  // gives 7200 seconds east. The instant is floored to seconds because tm holds no fraction.
  const sys_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     static_cast<unsigned>(tm.tm_mday)};
  const sys_seconds local = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return static_cast<long>((local - floor<seconds>(t)).count());
}

std::string formatTm(const char* format, const std::tm& tm) {
  char buf[128];
  // strftime returns 0 when the result does not fit, giving an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

// A single error object, so callers can compare against it by equality.
const Error ErrNoGenerator = Error::New("no generator for the format");

namespace {

std::string shownPart(std::string_view part) {
  if (part.starts_with("vorna:")) {
    auto parsed = formutil::ParseQuery(part.substr(6));
    if (parsed.err) return "vorna:(address not shown)";
    parsed.form.erase("access_key");
    parsed.form.erase("secret_key");
    return "vorna:" + formutil::EncodeQuery(parsed.form);
  }
  if (part.starts_with("ftp://")) {
    const size_t start = 6;
    const size_t slash = part.find('/', start);
    // With no '/', npos as the length takes the rest of the part.
    const std::string_view authority = part.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const size_t at = authority.rfind('@');
    const size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      return std::string(part.substr(0, start + colon)) + std::string(part.substr(start + at));
    }
  }
  return std::string(part);
}

}  // namespace

// Splits the address at each ';', hides credentials in each part with shownPart, and rejoins the
// parts with ';'. An address with no ';' is one part.
std::string ShownAddress(std::string_view address) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t semi = address.find(';', start);
    if (start > 0) out += ';';
    out += shownPart(address.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

const std::shared_ptr<proto::Reporter> NilInstance = std::make_shared<nilReporter>();

// Replaces any generator already registered under the same name; instances made earlier keep the
// one they hold.
void RegisterGenerator(std::string format, std::shared_ptr<const Generator> gen) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.generators[std::move(format)] = std::move(gen);
}

std::string formatItemTime(Clock::time_point t) {
  return formatTm("%Y-%m-%dT%H:%M:%S", localTm(t));
}

// Appends nanoseconds with trailing zeros cut: 5,000,000 ns prints as "005000000" and becomes
// ".005". Then it appends the offset as ±hhmm and the zone abbreviation; an offset of −19,800 s
// gives "-0530".
std::string formatTime(Clock::time_point t) {
  const std::tm tm = localTm(t);
  auto sinceSecond = t - std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceSecond).count();
  std::string out = formatTm("%Y-%m-%d %H:%M:%S", tm);
  if (ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const long offset = utcOffset(t, tm);
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format(" {}{:02d}{:02d} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                           port::ZoneAbbreviation(tm, offset));
}

namespace {

// Spool slots of a run: the rows of each kind, then the failed rows of each.
constexpr int kSlots = 6;
// Slots 0 to 2 hold each kind's rows and 3 to 5 its failed rows, following the Kind values used as
// indexes.
int rowsSlot(Kind k) { return static_cast<int>(k); }
int failuresSlot(Kind k) { return 3 + static_cast<int>(k); }

// "Move" is tested first. Messages such as "Mkdir …" get no kind and are counted only in the run's
// success and failure totals.
std::optional<Kind> kindOf(std::string_view msg) {
  if (msg.starts_with("Move")) return Kind::kMove;
  if (msg.starts_with("Put")) return Kind::kPut;
  if (msg.starts_with("Delete")) return Kind::kDelete;
  return std::nullopt;
}

// The step, the path and the error below them; keeps the system code.
Error failed(std::string_view step, const std::string& path, const Error& err) {
  const std::string context = fmt::format("{} {}", step, path);
  // A system error keeps its code, with the step and path as context.
  if (err.Code() != 0) return Error::Sys(err.Code(), context);
  return Error::New(context + ": " + err.Text());
}

// Gathers small writes into large ones and keeps the file's first error, so
// that the page's writer can tell its file's failure from the generator's.
class PageWriter final : public io::Writer {
 public:
  static constexpr size_t kSize = 64 * 1024;
  PageWriter(env::WritableFile* f, std::string path) : f_(f), path_(std::move(path)) { buf_.reserve(kSize); }

  // When data would overflow the buffer, the buffer is flushed first, and data of 64 KiB or more
  // then goes straight to the file. After the first file error, every write returns it.
  Error Write(std::string_view data) override {
    if (buf_.size() + data.size() > kSize) {
      if (Error e = Flush()) return e;
      if (data.size() >= kSize) return put(data);
    }
    if (err_) return err_;
    buf_.append(data);
    return {};
  }
  // Writes what is buffered; returns the file's first error.
  Error Flush() {
    if (!err_ && !buf_.empty()) {
      (void)put(buf_);
      buf_.clear();
    }
    return err_;
  }
  const Error& err() const { return err_; }

 private:
  Error put(std::string_view data) {
    if (Error e = f_->Write(data)) err_ = failed("write", path_, e);
    return err_;
  }
  env::WritableFile* const f_;
  const std::string path_;
  std::string buf_;
  Error err_;
};

}  // namespace

// A kind section lists every row of its kind, both written and failed. The failures section is the
// sum of the failures of all three kinds.
int64_t RunSummary::Rows(Section s) const {
  switch (s) {
    case Section::kFailures:
      return Of(Kind::kPut).Failed + Of(Kind::kMove).Failed + Of(Kind::kDelete).Failed;
    case Section::kPuts:
      return Of(Kind::kPut).Files + Of(Kind::kPut).Failed;
    case Section::kMoves:
      return Of(Kind::kMove).Files + Of(Kind::kMove).Failed;
    case Section::kDeletes:
      return Of(Kind::kDelete).Files + Of(Kind::kDelete).Failed;
  }
  return 0;
}

// The state of one run's report, owned by the run's thread.
struct Instance::Run {
  RunSummary summary;
  std::unique_ptr<Spool> spools[kSlots];  // made when their first row comes
  Error spoolErr;                         // the first spool failure
  Error genErr;                           // the first row the generator refused
  // Reused across Report calls so each row needs no fresh allocation; the end of Report releases
  // it when it has grown large.
  std::string row;                        // the row being formatted

  void closeSpools() {
    for (auto& s : spools) s.reset();
  }
};

// Fails with ErrNoGenerator for an unknown format before touching the folder.
NewResult New(std::string_view reportDir, std::string_view format, env::Env* env, TimeSource now) {
  std::shared_ptr<const Generator> gen = lookup(format);
  if (!gen) return {nullptr, ErrNoGenerator};
  std::string dir(reportDir);
  if (Error err = env->MkdirAll(dir, 0700)) {
    // A file in the folder's place passes: every write then fails and is
    // logged, and the service runs on.
    std::unique_ptr<env::ReadableFile> f;
    // Accepts only ENOTDIR with a readable file at the folder's path; any other mkdir failure
    // returns no instance.
    if (err.Code() != ENOTDIR || env->NewReadableFile(dir, &f)) {
      return {nullptr, Error::Sys(err.Code(), "mkdir " + dir)};
    }
  } else if (Error err = RemoveScratchFiles(env, dir)) {
    log::Warn("reportor: removing the scratch files of an earlier process failed", err);
  }
  // Without a clock given, the system clock is used.
  if (!now) now = [] { return Clock::now(); };
  return {std::make_shared<Instance>(std::move(dir), std::move(gen), env, std::move(now)), {}};
}

Instance::Instance(std::string reportDir, std::shared_ptr<const Generator> generator, env::Env* env,
                   TimeSource now)
    : reportDir_(std::move(reportDir)), generator_(std::move(generator)), env_(env), now_(std::move(now)) {}

Instance::~Instance() = default;

// One Run per thread id, made on first use. mu_ guards only the map, so the Run itself must be
// used only by its own thread, and it lives until DropReport erases it.
Instance::Run& Instance::runOfThisThread() {
  std::lock_guard lock(mu_);
  std::unique_ptr<Run>& run = runs_[std::this_thread::get_id()];
  if (!run) run = std::make_unique<Run>();
  return *run;
}

// The names are taken out under the lock, so the removals run without holding mu_. A file already
// gone (ENOENT) counts as removed; other failures are queued again for the next run.
void Instance::removeLeftovers() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names.swap(leftovers_);
  }
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    Error err = env_->RemoveFile(name);
    if (err && err.Code() != ENOENT) kept.push_back(name);
  }
  if (kept.empty()) return;
  std::lock_guard lock(mu_);
  leftovers_.insert(leftovers_.end(), kept.begin(), kept.end());
}

// Every spool of the previous run is closed and all of its state reset, except the end time, which
// survives the reset.
void Instance::StartReport() {
  removeLeftovers();
  Run& run = runOfThisThread();
  const Clock::time_point keptEnd = run.summary.EndTime;
  run.closeSpools();
  run = Run();
  run.summary.StartTime = now_();
  run.summary.EndTime = keptEnd;
}

// A null item is ignored without being counted. The clock is read once for each item that is not
// null.
void Instance::Report(proto::ItemRef item) {
  if (!item) return;
  Run& run = runOfThisThread();
  ItemEx row{item, std::string(), formatItemTime(now_())};
  RunSummary& sum = run.summary;
  const bool failedItem = static_cast<bool>(item->Err);
  if (failedItem) {
    row.ErrStr = item->Err.Text();
    ++sum.FailedNum;
  } else {
    ++sum.SuccessNum;
  }
  const std::optional<Kind> kind = kindOf(item->SyncMsg);
  // Items of no kind are counted only as successes or failures and get no row.
  if (!kind) return;
  RunSummary::KindTotals& totals = sum.Kinds[static_cast<int>(*kind)];
  if (failedItem) {
    ++totals.Failed;
  } else {
    ++totals.Files;
    // Delete counts the old size, the bytes it removed.
    totals.Bytes += *kind == Kind::kDelete ? item->FsizeOld : item->Fsize;
  }
  // After a spool or generator failure the page is abandoned, but the totals stay complete for the
  // log.
  if (run.spoolErr || run.genErr) return;  // no page for this run: count only

  run.row.clear();
  if (Error err = generator_->FormatRow(*kind, row, &run.row)) {
    run.genErr = err;
    run.closeSpools();
    return;
  }
  // Opens the slot's spool on its first row. An open that fails after making a file leaves its
  // name queued for removeLeftovers at the next StartReport.
  auto append = [&](int slot) -> Error {
    std::unique_ptr<Spool>& spool = run.spools[slot];
    if (!spool) {
      std::string leftover;
      if (Error err = Spool::Open(env_, reportDir_, &spool, &leftover)) {
        if (!leftover.empty()) {
          std::lock_guard lock(mu_);
          leftovers_.push_back(std::move(leftover));
        }
        return err;
      }
    }
    return spool->Append(run.row);
  };
  Error err = append(rowsSlot(*kind));
  // A failed row is written twice: to its kind's section and to the failures section.
  if (!err && failedItem) err = append(failuresSlot(*kind));
  if (err) {
    run.spoolErr = err;
    run.closeSpools();  // frees their space at once
  }
  // A long row, such as one with a 40,000-byte key, would otherwise keep its memory for the rest
  // of the run.
  if (run.row.capacity() > Spool::kBufferSize) std::string().swap(run.row);
}

// StartReport resets the summary, so this call must follow it to take effect.
void Instance::DescribeRun(std::string_view source, std::string_view destination) {
  Run& run = runOfThisThread();
  run.summary.Source = source;
  run.summary.Destination = destination;
}

void Instance::DropReport() {
  std::lock_guard lock(mu_);
  runs_.erase(std::this_thread::get_id());
}

// Floors the time to microseconds: 1,600,000,000.123456789 s gives
// "report_1600000000_123456.html". Try n > 0 adds "_n+1", so the second try ends "_2.html".
std::string Instance::reportPath(Clock::time_point endTime, int n) const {
  const auto us = std::chrono::floor<std::chrono::microseconds>(endTime.time_since_epoch()).count();
  std::string name = fmt::format("report_{}_{:06d}", us / 1'000'000, us % 1'000'000);
  if (n > 0) name += fmt::format("_{}", n + 1);
  return env::JoinPath(reportDir_, name + ".html");
}

Error Instance::namePage(const std::string& tmp, Clock::time_point endTime, std::string* path) {
  // Runs of several tasks may end in the same microsecond, and a clock may
  // be set back: a taken name is never replaced, the next one is tried.
  for (int n = 0; n < kNameTries; ++n) {
    *path = reportPath(endTime, n);
    // RenameNoReplace fails with EEXIST when the name is taken, and the next name is then tried.
    Error e = env_->RenameNoReplace(tmp, *path);
    if (!e) return {};
    if (e.Code() != EEXIST) return failed("rename to " + *path + " from", tmp, e);
  }
  // All kNameTries names were taken; EEXIST is reported with the last path tried.
  return failed("rename to " + *path + " from", tmp, Error::Sys(EEXIST));
}

Error Instance::writePage(Run& run, std::string* path, bool* generatorFailed) {
  std::string tmp;
  std::unique_ptr<env::WritableFile> f;
  if (Error err = NewScratchFile(env_, reportDir_, &tmp, &f)) return failed("create", tmp, err);

  PageWriter out(f.get(), tmp);
  Error copyErr;  // a spool that could not be read back
  // The generator calls this for each section. The failures section copies the failed-row spools
  // of Put, Move and Delete in that order. A slot with no spool had no rows and copies nothing.
  const RowCopier rows = [&](Section s, io::Writer* w) -> Error {
    auto copy = [&](int slot) -> Error {
      if (!run.spools[slot]) return {};
      Error e = run.spools[slot]->CopyTo(w);
      // The spool is blamed only when the page file itself has no error, since a copy also fails
      // when writing to `out` fails.
      if (e && !out.err()) copyErr = e;
      return e;
    };
    switch (s) {
      case Section::kFailures:
        for (Kind k : kKinds) {
          if (Error e = copy(failuresSlot(k))) return e;
        }
        return {};
      case Section::kPuts:
        return copy(rowsSlot(Kind::kPut));
      case Section::kMoves:
        return copy(rowsSlot(Kind::kMove));
      case Section::kDeletes:
        return copy(rowsSlot(Kind::kDelete));
    }
    return {};
  };
  Error err = generator_->WritePage(run.summary, rows, &out);
  // The generator is blamed only when neither the page file nor a spool failed.
  if (err && !out.err() && !copyErr) *generatorFailed = true;
  if (!err) err = out.Flush();
  if (!err) {
    // Syncing before the rename means a page that gets its name is complete on disk.
    if (Error e = f->Sync()) err = failed("sync", tmp, e);
  }
  // Close runs on every path, but its error is kept only when nothing failed before it.
  if (Error e = f->Close(); e && !err) err = failed("close", tmp, e);
  if (!err) err = namePage(tmp, run.summary.EndTime, path);
  if (err) {
    (void)env_->RemoveFile(tmp);
    return err;
  }
  // Syncs the folder so that the rename itself is durable.
  if (Error e = env_->SyncDir(reportDir_)) return failed("sync folder", reportDir_, e);
  return {};
}

void Instance::EndReport(int, Error) {
  Run& run = runOfThisThread();
  // The end time is set before the failure checks, so it is set even when no page is written.
  run.summary.EndTime = now_();
  // A spool failure is reported as a write failure, with the spool's text as the reason.
  if (run.spoolErr) {
    log::Warn("reportor: write generated report to file failed",
              Error::New("spool the run's items: " + run.spoolErr.Text()));
    return;
  }
  if (run.genErr) {
    log::Warn("reportor: generate failed", run.genErr);
    return;
  }
  std::string path;
  bool generatorFailed = false;
  if (Error err = writePage(run, &path, &generatorFailed)) {
    log::Warn(generatorFailed ? "reportor: generate failed" : "reportor: write generated report to file failed",
              err);
    return;
  }
  log::Info("report was generated in:", path);
}

}  // namespace zendry::reportor
