// travix: runs one synchronisation job, the same job the service runs after
// a folder has been quiet, and prints one line per operation and a summary.
//
//   travix [--delete] [--max-delete N] [--state DIR] [--transfers N]
//          [--up-host URL] [--rs-host URL] [--verbose] [--keys FILE] [--ca-file FILE]
//          [--dry-run] [--progress | --no-progress] [--timeout D]
//          [--request-timeout D] [--stall-timeout D] [--min-rate R]
//          SOURCE DESTINATION
//   travix --help | --version
//
// Exit status 0 when the job succeeded, 1 otherwise.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/conf/conf.h"
#include "api/http/http.h"
#include "api/resumable/io/limittext.h"
#include "base/env/env.h"
#include "base/env/private.h"
#include "base/formutil/form.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/ver/ver.h"
#include "stg/all/all.h"
#include "sync/progress.h"
#include "sync/travix/travix.h"

namespace zendry {
namespace {

namespace rio = api::resumable::io;

constexpr const char* kHelp =
    "Usage: travix [--delete] [--max-delete N] [--state DIR] [--transfers N]\n"
    "              [--up-host URL] [--rs-host URL] [--verbose] [--keys FILE]\n"
    "              [--ca-file FILE]\n"
    "              [--dry-run] [--progress | --no-progress] [--timeout D]\n"
    "              [--request-timeout D] [--stall-timeout D] [--min-rate R]\n"
    "              SOURCE DESTINATION\n"
    "\n"
    "Makes DESTINATION follow SOURCE, one way: files created, changed or renamed\n"
    "under SOURCE since the last job of this pair are uploaded or renamed on\n"
    "DESTINATION; with --delete, files gone from SOURCE are deleted there too.\n"
    "What was applied is remembered in a change log per source/destination pair,\n"
    "so a job only does what changed since the last one, and a job cut short is\n"
    "simply taken up again by the next. A job does not wait for the disk at its\n"
    "end (as cp does not): the next job confirms its last records once the\n"
    "destination is flushed, and after a power cut checks those files again.\n"
    "Run sync to wait for the disk.\n"
    "\n"
    "Addresses:\n"
    "  /path/to/folder                a local folder\n"
    "  local:base=PATH&symlink=MODE   a local folder (PATH URL-encoded); MODE is\n"
    "                                 keep (default), skip or follow\n"
    "  ftp://user:pass@host/dir       a folder on an FTP server; in the user name\n"
    "                                 and password write \"%\" as %25, \"@\" as %40,\n"
    "                                 \":\" as %3A, \"/\" as %2F and \";\" as %3B\n"
    "  ftp://...?mode=active          active mode: the server connects to us for\n"
    "                                 each transfer (PORT/EPRT), for servers that\n"
    "                                 refuse passive connections; a \"?\" in a\n"
    "                                 folder name is written %3F\n"
    "  vorna:bucket=B&...             a cloud bucket (destination only)\n"
    "  DESTINATION may list several addresses separated by \";\"; each file is\n"
    "  then written to all of them, and a failure of some is \"partial ok\".\n"
    "\n"
    "Account keys of the cloud service:\n"
    "  Give them in the environment (ZENDRY_ACCESS_KEY, ZENDRY_SECRET_KEY) or in\n"
    "  a keys file (--keys FILE: lines access_key=... and secret_key=...; the\n"
    "  file is refused when users other than its owner may read it). They are\n"
    "  added to every vorna: part of DESTINATION, escaped, and to nothing else.\n"
    "  Keys written into DESTINATION itself also work, but every user of the\n"
    "  machine can read a command line (ps): do not put them there.\n"
    "\n"
    "FTP password:\n"
    "  Likewise from the environment (ZENDRY_FTP_PASSWORD) or the keys file (a\n"
    "  line ftp_password=..., as it is, unescaped). It is given to every ftp://\n"
    "  address, SOURCE or DESTINATION, that names a user and no password\n"
    "  (ftp://user@host/dir); a password in the address itself is kept.\n"
    "\n"
    "Options:\n"
    "  --delete      delete from DESTINATION what is gone from SOURCE\n"
    "  --max-delete N  with --delete, delete nothing when more than N files\n"
    "                would go; -1: no limit. Without it, nothing is deleted\n"
    "                when a job would delete more than half of a destination\n"
    "                of 50 files or more. Either way nothing is deleted when\n"
    "                SOURCE lists no file (an unmounted disk), except with -1\n"
    "  --transfers N upload up to N files at once (1 to 64, default 4); renames\n"
    "                and deletes still go one at a time, in order. A destination\n"
    "                that holds one connection (FTP) takes one file at a time\n"
    "  --dry-run     list what the job would do (moves, puts, deletes, with\n"
    "                sizes, and the deletes the limit would hold back) and\n"
    "                change nothing: neither DESTINATION nor the state folder\n"
    "  --progress    show one updating line on standard error while the job\n"
    "                runs: files and bytes done of the total, rate, time left\n"
    "                (the default when standard output and standard error are\n"
    "                both a terminal)\n"
    "  --no-progress show no progress line\n"
    "  --state DIR   folder of the change logs (default $HOME/.zendry, shared\n"
    "                with the service; created with mode 0700 when missing)\n"
    "  --up-host URL upload host of the cloud service, e.g. http://127.0.0.1:8080\n"
    "                (default https://up.vorna.example)\n"
    "  --rs-host URL resource-management host of the cloud service (default\n"
    "                https://rs.vorna.example); the service takes both from the\n"
    "                up_host and rs_host keys of zendry.conf\n"
    "  --ca-file FILE PEM file of certificate authorities trusted for HTTPS\n"
    "                besides the system's (as is the file SSL_CERT_FILE names);\n"
    "                the service takes it from the ca_file key of zendry.conf\n"
    "  --timeout D   end the job after D (a duration: 90s, 30m, 2h, 500ms): it\n"
    "                begins no further operation, the uploads under way end\n"
    "                (each within the limits below), what is left goes to the\n"
    "                next job; nothing is half recorded. It then prints\n"
    "                \"failed: timed out after D: ...\" and exits with 1\n"
    "\n"
    "Time limits of uploads in blocks (files over 1 MiB to the cloud service;\n"
    "the service takes them from the request_timeout, stall_timeout (seconds)\n"
    "and min_rate (bytes a second) keys of zendry.conf):\n"
    "  --stall-timeout D  a file none of whose chunks is confirmed for D fails,\n"
    "                its other blocks stopped at once (default 90s); the next\n"
    "                job resumes it from the blocks confirmed\n"
    "  --min-rate R  the slowest rate a file may move at, in bytes a second\n"
    "                (16384, 16k, 1M; default 16k): its blocks must all be sent\n"
    "                within the stall timeout + its size / R, or it fails\n"
    "  --request-timeout D  each request of a block may take D + its size / R\n"
    "                (default 30s); the join of the blocks D + the file's size\n"
    "                at 1 MiB a second\n"
    "  With the defaults a server that takes no byte fails a file within 90 s.\n"
    "\n"
    "Other options:\n"
    "  --verbose     log every step to standard error\n"
    "  --help        show this text\n"
    "  --version     show the version of this build\n"
    "\n"
    "SOURCE and DESTINATION must not be the same folder or inside one another.\n"
    "\n"
    "Output: one line per operation (its message, and the error for a failed\n"
    "one), then a summary line; control characters in names are shown escaped\n"
    "(\\x1b, \\n, ...). Exit status 0 when every operation succeeded, 1 otherwise\n"
    "(also when deletes were held back). A file whose name the destination cannot\n"
    "hold (a Windows folder and \"a:b.txt\") is left out, counted as skipped.\n";

// Text for people: control bytes of names escaped.
std::string shown(std::string_view text) { return log::Quote(text, log::QuoteMarks::kNone); }

// Prints each item as it is reported (its message, and the error of a
// failed one) and counts the outcomes for the summary line.
class LineReporter final : public proto::Reporter {
 public:
  void StartReport() override {}
  void Report(proto::ItemRef item) override {
    // The progress line shares the terminal: take it away for the line.
    if (progress) progress->Clear();
    print(*item);
    if (progress) std::fflush(stdout);
  }
  void EndReport(int, Error) override {}

  int put = 0, moved = 0, deleted = 0, failed = 0;
  int skipped = 0;  // left out: the destination cannot hold their names
  sync::TerminalLine* progress = nullptr;  // not owned; may be null

 private:
  void print(const proto::Item& item) {
    if (item.Err) {
      std::printf("%s: %s\n", item.SyncMsg.c_str(), shown(item.Err.Text()).c_str());
      ++(item.Skipped ? skipped : failed);
      return;
    }
    std::printf("%s\n", item.SyncMsg.c_str());
    const std::string_view msg = item.SyncMsg;
    if (msg.starts_with("Put ")) ++put;
    if (msg.starts_with("Move ")) ++moved;
    if (msg.starts_with("Delete ")) ++deleted;
  }
};

// The log's standard error while a progress line may be shown: each log
// line first takes the progress line away, so it never ends up behind it.
class ClearingWriter final : public io::Writer {
 public:
  explicit ClearingWriter(std::shared_ptr<sync::TerminalLine> line) : line_(std::move(line)) {}
  Error Write(std::string_view data) override {
    line_->Clear();
    return stderr_.Write(data);
  }

 private:
  std::shared_ptr<sync::TerminalLine> line_;
  io::FdWriter stderr_{STDERR_FILENO};
};

// Makes `dir` (and missing folders above it) with mode 0700 when missing.
Error ensureStateDir(const std::string& dir) {
  if (Error err = env::Env::Default()->MkdirAll(dir, 0700)) {
    return err == Error::Sys(ENOTDIR) ? Error::Sys(ENOTDIR, dir) : Error::Sys(err.Code(), "mkdir " + dir);
  }
  return {};
}

// -1 or a decimal count of files.
std::optional<int64_t> parseLimit(std::string_view n) {
  if (n == "-1") return -1;
  if (n.empty() || n.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct Keys {
  std::string access, secret;
  std::string ftpPassword;
};

// The keys from the environment, then (overriding) from the keys file
// `path` when one is given. The file must be a regular file that only its
// owner can read or write; its lines are "access_key=..." and
// "secret_key=..." (a trailing "\r" is dropped; other lines are ignored).
// Errors never quote the file's content.
Error readKeys(const std::string& path, Keys* keys) {
  if (const char* v = std::getenv("ZENDRY_ACCESS_KEY")) keys->access = v;
  if (const char* v = std::getenv("ZENDRY_SECRET_KEY")) keys->secret = v;
  if (const char* v = std::getenv("ZENDRY_FTP_PASSWORD")) keys->ftpPassword = v;
  if (path.empty()) return {};
  // Who may read it is asked of the file that is then read, not of a name
  // that could be swapped in between.
  constexpr int64_t kMaxKeysFile = 64 * 1024;
  env::PrivateFile f;
  if (Error err = env::ReadPrivateFile(path, kMaxKeysFile, &f)) {
    if (err.Code() == EFBIG) return Error::Sys(EFBIG, "read " + path);
    return Error::Sys(err.Code(), path);
  }
  if (!f.exposedBy.empty()) {
    return Error::Sys(EPERM, path + " may be read by other users (" + f.exposedBy + ")");
  }
  const std::string& content = f.content;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string line = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("access_key=")) keys->access = line.substr(11);
    if (line.starts_with("secret_key=")) keys->secret = line.substr(11);
    if (line.starts_with("ftp_password=")) keys->ftpPassword = line.substr(13);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {};
}

// `dest` with the keys added, escaped, to every "vorna:" part of the list.
std::string withKeys(const std::string& dest, const Keys& keys) {
  if (keys.access.empty() && keys.secret.empty()) return dest;
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t semi = dest.find(';', start);
    const std::string part = dest.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (start > 0) out += ';';
    out += part;
    if (part.starts_with("vorna:")) {
      out += "&access_key=" + formutil::QueryEscape(keys.access) +
             "&secret_key=" + formutil::QueryEscape(keys.secret);
    }
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

// `s` with every byte but letters, digits and "-._~" written as %XX, as
// the user information of an address is read.
std::string escapeUserInfo(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `addrs` (one address or a ";" list) with `password`, escaped, given to
// every "ftp://" part that names a user and no password.
std::string withFtpPassword(const std::string& addrs, const std::string& password) {
  if (password.empty()) return addrs;
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t semi = addrs.find(';', start);
    std::string part = addrs.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (part.starts_with("ftp://")) {
      // The user information ends at the first "@" of the server part.
      const size_t server = 6, slash = part.find('/', server);
      const size_t at = part.find('@', server);
      if (at != std::string::npos && at > server && (slash == std::string::npos || at < slash) &&
          part.find(':', server) > at) {
        part.insert(at, ":" + escapeUserInfo(password));
      }
    }
    if (start > 0) out += ';';
    out += part;
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

// The value of option `name` when argv[*i] is it: "--name VALUE" (then *i
// moves past the value) or "--name=VALUE"; "" when the value is missing.
std::optional<std::string_view> optionValue(std::string_view name, int argc, char** argv, int* i) {
  const std::string_view a = argv[*i];
  if (a == name) return ++*i < argc ? std::string_view(argv[*i]) : std::string_view();
  if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
  return std::nullopt;
}

// Sets `stop` once `limit` has passed, unless it is destroyed before.
class JobDeadline {
 public:
  JobDeadline(std::chrono::milliseconds limit, std::atomic<bool>* stop)
      : thread_([this, limit, stop] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return ended_; })) return;
          passed_ = true;
          stop->store(true);
        }) {}
  ~JobDeadline() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;   // guarded by mu_
  bool passed_ = false;  // guarded by mu_
  std::thread thread_;   // last: it uses the members above
};

int usage(const char* why) {
  std::fprintf(stderr, "travix: %s\n\n%s", shown(why).c_str(), kHelp);
  return 1;
}

// The one-line form of a job's failure: the top step and the root cause.
std::string failureText(const Error& err) {
  if (auto* info = err.As<errors::ErrorInfo>()) {
    if (!info->Cmd.empty()) return shown(info->Cmd[0].String() + ": " + err.Text());
  }
  return shown(err.Text());
}

// What the command line asks for.
struct Options {
  travix::Config cfg;
  std::string stateDir, upHost, rsHost, keysFile, caFile;
  std::vector<std::string> args;  // SOURCE and DESTINATION
  bool verbose = false, dryRun = false;
  std::optional<bool> progress;  // unset: when both outputs are a terminal
  std::optional<std::chrono::milliseconds> timeout;  // of the whole job
  std::string timeoutText;                           // as given
  rio::Limits limits;
};

// Reads the command line into `o`. Returns the exit status when the
// program ends here (help, version, a bad option), none when the job runs.
std::optional<int> parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("travix v%.*s\n", static_cast<int>(ver::String.size()), ver::String.data());
      return 0;
    } else if (a == "--delete") {
      o->cfg.Deletable = true;
    } else if (a == "--max-delete" || a.starts_with("--max-delete=")) {
      std::string_view n;
      if (a == "--max-delete") {
        if (++i == argc) return usage("--max-delete needs a number");
        n = argv[i];
      } else {
        n = a.substr(13);
      }
      auto limit = parseLimit(n);
      if (!limit) return usage("--max-delete needs -1 or a number of files");
      o->cfg.MaxDelete = *limit;
    } else if (a == "--transfers" || a.starts_with("--transfers=")) {
      std::string_view n;
      if (a == "--transfers") {
        if (++i == argc) return usage("--transfers needs a number");
        n = argv[i];
      } else {
        n = a.substr(12);
      }
      auto count = parseLimit(n);
      if (!count || *count < 1 || *count > travix::kMaxTransfers) {
        return usage("--transfers needs a number from 1 to 64");
      }
      o->cfg.Transfers = static_cast<int>(*count);
    } else if (a == "--progress" || a == "--no-progress") {
      o->progress = a == "--progress";
    } else if (a == "--dry-run") {
      o->dryRun = true;
    } else if (a == "--verbose") {
      o->verbose = true;
    } else if (a == "--state") {
      if (++i == argc) return usage("--state needs a folder");
      o->stateDir = argv[i];
    } else if (a.starts_with("--state=")) {
      o->stateDir = std::string(a.substr(8));
    } else if (a == "--up-host" || a == "--rs-host") {
      if (++i == argc) return usage((std::string(a) + " needs a URL").c_str());
      (a == "--up-host" ? o->upHost : o->rsHost) = argv[i];
    } else if (a.starts_with("--up-host=")) {
      o->upHost = std::string(a.substr(10));
    } else if (a.starts_with("--rs-host=")) {
      o->rsHost = std::string(a.substr(10));
    } else if (a == "--ca-file") {
      if (++i == argc) return usage("--ca-file needs a file");
      o->caFile = argv[i];
    } else if (a.starts_with("--ca-file=")) {
      o->caFile = std::string(a.substr(10));
    } else if (auto v = optionValue("--timeout", argc, argv, &i)) {
      std::chrono::milliseconds d{0};
      if (Error err = rio::ParseDuration(*v, &d)) return usage(("--timeout: " + err.Text()).c_str());
      o->timeout = d;
      o->timeoutText = std::string(*v);
    } else if (auto v = optionValue("--request-timeout", argc, argv, &i)) {
      if (Error err = rio::ParseDuration(*v, &o->limits.requestBase)) {
        return usage(("--request-timeout: " + err.Text()).c_str());
      }
    } else if (auto v = optionValue("--stall-timeout", argc, argv, &i)) {
      if (Error err = rio::ParseDuration(*v, &o->limits.stall)) {
        return usage(("--stall-timeout: " + err.Text()).c_str());
      }
    } else if (auto v = optionValue("--min-rate", argc, argv, &i)) {
      if (Error err = rio::ParseRate(*v, &o->limits.floorRate)) return usage(("--min-rate: " + err.Text()).c_str());
    } else if (a == "--keys") {
      if (++i == argc) return usage("--keys needs a file");
      o->keysFile = argv[i];
    } else if (a.starts_with("--keys=")) {
      o->keysFile = std::string(a.substr(7));
    } else if (a == "--") {
      for (++i; i < argc; ++i) o->args.emplace_back(argv[i]);
    } else if (a.starts_with("--")) {
      return usage(("unknown option " + std::string(a)).c_str());
    } else {
      o->args.emplace_back(a);
    }
  }
  if (o->args.size() != 2) return usage("expected a SOURCE and a DESTINATION");
  if (o->stateDir.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return usage("HOME is not set; name the state folder with --state");
    o->stateDir = std::string(home) + "/.zendry";
  }
  return std::nullopt;
}

// Sets the process up for the job: the log level, the state folder, the
// cloud client's hosts, authorities and time limits, the storages, and the
// job's addresses with the keys and password added. Returns the exit status
// when a step fails, none when the job can run.
std::optional<int> prepare(Options& o) {
  log::SetOutputLevel(o.verbose ? log::LevelDebug : log::LevelWarn);
  // A dry run reads the state folder only; a missing one means no job ran yet.
  if (Error err = o.dryRun ? Error() : ensureStateDir(o.stateDir)) {
    std::printf("failed: state folder: %s\n", shown(err.Text()).c_str());
    return 1;
  }
  if (!o.upHost.empty()) conf::SetUpHost(o.upHost);
  if (!o.rsHost.empty()) conf::SetRsHost(o.rsHost);
  http::SetCAFile(o.caFile);
  rio::SetLimits(o.limits);
  stg::RegisterBuiltins();
  o.cfg.StateRootDir = o.stateDir;
  Keys keys;
  if (Error err = readKeys(o.keysFile, &keys)) {
    std::printf("failed: keys: %s\n", shown(err.Text()).c_str());
    return 1;
  }
  o.cfg.SyncSrc = withFtpPassword(o.args[0], keys.ftpPassword);
  o.cfg.SyncDest = withKeys(withFtpPassword(o.args[1], keys.ftpPassword), keys);
  return std::nullopt;
}

// Prints the job's last line and returns the exit status.
int finish(const Error& err, const Options& o, const LineReporter& counts, bool timedOut) {
  if (o.dryRun) {
    if (!err) return 0;  // the lines ended with their own summary
    std::printf("failed: %s\n", failureText(err).c_str());
    return 1;
  }
  if (err) {
    // A pass with failed operations has logged each of them already.
    if (err.As<errors::ErrorInfo>()) errors::Info(err, "travix.Run failed")->Detail(err)->Warn();
    const std::string why = timedOut ? "timed out after " + o.timeoutText + ": " : "";
    std::printf("failed: %s%s (%d put, %d moved, %d deleted, %d failed)\n", why.c_str(),
                failureText(err).c_str(), counts.put, counts.moved, counts.deleted,
                counts.failed);
    return 1;
  }
  // Files left out for their names are said each time they are tried.
  const std::string skipped =
      counts.skipped > 0 ? ", " + std::to_string(counts.skipped) + " skipped" : "";
  if (counts.put + counts.moved + counts.deleted == 0) {
    std::printf("ok: nothing to do%s\n", skipped.c_str());
  } else {
    std::printf("ok: %d put, %d moved, %d deleted%s\n", counts.put, counts.moved, counts.deleted,
                skipped.c_str());
  }
  return 0;
}

int Main(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = parseArgs(argc, argv, &o)) return *status;
  if (std::optional<int> status = prepare(o)) return *status;
  travix::Config& cfg = o.cfg;
  cfg.DeferLastFlush = true;
  LineReporter counts;
  cfg.Reporter = &counts;
  if (o.dryRun) {
    cfg.DryRun = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  }
  static io::FdWriter stderrOut(STDERR_FILENO);
  std::shared_ptr<sync::TerminalLine> line;
  if (!o.dryRun && o.progress.value_or(::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1)) {
    line = std::make_shared<sync::TerminalLine>(&stderrOut);
    counts.progress = line.get();
    cfg.Progress = line.get();
    log::SetOutput(std::make_shared<ClearingWriter>(line));
  }

  std::atomic<bool> stop{false};
  cfg.Stop = &stop;
  std::optional<JobDeadline> deadline;
  if (o.timeout && !o.dryRun) deadline.emplace(*o.timeout, &stop);
  const Error err = travix::Run(cfg);
  const bool timedOut = deadline && deadline->Passed();
  deadline.reset();
  return finish(err, o, counts, timedOut);
}

}  // namespace
}  // namespace zendry

int main(int argc, char** argv) { return zendry::Main(argc, argv); }
