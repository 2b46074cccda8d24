#include "reportor/reportor.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/env/env.h"
#include "base/formutil/form.h"
#include "base/log/log.h"

namespace zendry::reportor {
namespace {

using Clock = std::chrono::system_clock;

struct Registry {
  std::mutex mu;
  std::map<std::string, Generator, std::less<>> generators;  // guarded by mu
};

Registry& registry() {
  static Registry r;  // made on first use, so registering at start-up is safe
  return r;
}

Generator lookup(std::string_view format) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.generators.find(format);
  return it == r.generators.end() ? Generator() : it->second;
}

std::tm localTm(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

std::string formatTm(const char* format, const std::tm& tm) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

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

void RegisterGenerator(std::string format, Generator gen) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.generators[std::move(format)] = std::move(gen);
}

std::string formatItemTime(Clock::time_point t) {
  return formatTm("%Y-%m-%dT%H:%M:%S", localTm(t));
}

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
  return out + formatTm(" %z %Z", tm);
}

NewResult New(std::string_view reportDir, std::string_view format, env::Env* env) {
  Generator gen = lookup(format);
  if (!gen) return {nullptr, ErrNoGenerator};
  std::string dir(reportDir);
  if (Error err = env->MkdirAll(dir, 0700)) {
    // A file in the folder's place passes: every write then fails and is
    // logged, and the service runs on.
    std::unique_ptr<env::ReadableFile> f;
    if (err.Code() != ENOTDIR || env->NewReadableFile(dir, &f)) {
      return {nullptr, Error::Sys(err.Code(), "mkdir " + dir)};
    }
  }
  return {std::make_shared<Instance>(std::move(dir), std::move(gen), env), {}};
}

Instance::Instance(std::string reportDir, Generator generator, env::Env* env)
    : reportDir_(std::move(reportDir)), generator_(std::move(generator)), env_(env) {}

RunReport& Instance::runOfThisThread() { return runs_[std::this_thread::get_id()]; }

void Instance::StartReport() {
  std::lock_guard lock(mu_);
  RunReport& run = runOfThisThread();
  const Clock::time_point keptEnd = run.EndTime;
  run = RunReport();
  run.StartTime = Clock::now();
  run.EndTime = keptEnd;
}

void Instance::Report(proto::ItemRef item) {
  if (!item) return;
  ItemEx row{item, std::string(), formatItemTime(Clock::now())};
  std::lock_guard lock(mu_);
  RunReport& run = runOfThisThread();
  if (item->Err) {
    row.ErrStr = item->Err.Text();
    ++run.FailedNum;
  } else {
    ++run.SuccessNum;
  }
  const std::string_view msg = item->SyncMsg;
  if (msg.starts_with("Move")) {
    run.Moves.push_back(std::move(row));
  } else if (msg.starts_with("Put")) {
    run.Puts.push_back(std::move(row));
  } else if (msg.starts_with("Delete")) {
    run.Deletes.push_back(std::move(row));
  }
}

void Instance::DescribeRun(std::string_view source, std::string_view destination) {
  std::lock_guard lock(mu_);
  RunReport& run = runOfThisThread();
  run.Source = source;
  run.Destination = destination;
}

void Instance::DropReport() {
  std::lock_guard lock(mu_);
  runs_.erase(std::this_thread::get_id());
}

std::string Instance::reportPath(Clock::time_point endTime) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(endTime.time_since_epoch()).count();
  return (std::filesystem::path(reportDir_) / fmt::format("report_{}.html", secs)).string();
}

void Instance::EndReport(int, Error) {
  RunReport run;
  {
    std::lock_guard lock(mu_);
    RunReport& mine = runOfThisThread();
    mine.EndTime = Clock::now();
    run = mine;
  }
  const std::string path = reportPath(run.EndTime);
  GenResult page = generator_(run);
  if (page.err) {
    log::Warn("reportor: generate failed", page.err);
    return;
  }
  if (Error err = env::SaveFile(*env_, path, page.content, 0600)) {
    log::Warn("reportor: write generated report to file failed", Error::Sys(err.Code(), "save " + path));
    return;
  }
  log::Info("report was generated in:", path);
}

}  // namespace zendry::reportor
