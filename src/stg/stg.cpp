#include "stg/stg.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/multiwriter.h"
#include "base/io/pipe.h"

namespace zendry::stg {

const Error ErrPartialOK = Error::New("partial ok");

namespace {

// One destination's end of a fan-out: the source's bytes arrive through a
// pipe, and the source stays the origin, so that the destination can still
// learn what the source file is (its permission bits). The destination's
// thread only looks at the origin; this thread reads it.
class fanOutReader final : public io::Reader, public io::Relay {
 public:
  fanOutReader(io::PipeReader& pipe, const io::Reader& origin) : pipe_(pipe), origin_(origin) {}
  io::ReadResult Read(char* buf, size_t len) override { return pipe_.Read(buf, len); }
  const io::Reader* Origin() const override { return &origin_; }

 private:
  io::PipeReader& pipe_;
  const io::Reader& origin_;
};

// The opener tables. Filled at start-up and read afterwards; the lock makes
// a late registration (tests) safe as well.
struct Tables {
  std::mutex mu;
  std::map<std::string, SourceOpener, std::less<>> sources;
  std::map<std::string, DestOpener, std::less<>> dests;
};

Tables& tables() {
  static Tables t;
  return t;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::vector<std::string_view> splitSemicolons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t pos = text.find(';');
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

// "[#1 ok, #2 <error text>]": the per-destination results of a fan-out, by
// position (an address may carry a secret, so it is not named).
std::string resultList(const std::vector<Error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ", ";
    // An error text may carry a path with control bytes: escaped, as every
    // name in a line for people.
    out += "#" + std::to_string(i + 1) + " " +
           (errs[i] ? log::Quote(errs[i].Text(), log::QuoteMarks::kNone) : std::string("ok"));
  }
  return out + "]";
}

}  // namespace

void RegisterSource(std::string_view scheme, SourceOpener opener) {
  std::lock_guard<std::mutex> lk(tables().mu);
  tables().sources.insert_or_assign(std::string(scheme), std::move(opener));
}

void RegisterDest(std::string_view scheme, DestOpener opener) {
  std::lock_guard<std::mutex> lk(tables().mu);
  tables().dests.insert_or_assign(std::string(scheme), std::move(opener));
}

std::string ParseProto(std::string_view path) {
  size_t i = 0;
  while (i < path.size() && isAsciiLetter(path[i])) ++i;
  if (i >= 2 && i < path.size() && path[i] == ':') return std::string(path.substr(0, i));
  return "";
}

SourceResult OpenSource(std::string_view cfg) {
  SourceOpener opener;
  {
    std::lock_guard<std::mutex> lk(tables().mu);
    auto it = tables().sources.find(ParseProto(cfg));
    if (it == tables().sources.end()) return {nullptr, Error::Sys(EINVAL)};
    opener = it->second;
  }
  return opener(cfg);
}

DestResult OpenDest(std::string_view cfg) {
  DestOpener opener;
  {
    std::lock_guard<std::mutex> lk(tables().mu);
    auto it = tables().dests.find(ParseProto(cfg));
    if (it == tables().dests.end()) return {nullptr, Error::Sys(EINVAL)};
    opener = it->second;
  }
  return opener(cfg);
}

DestResult OpenMultiDest(std::string_view cfg) {
  const std::vector<std::string_view> parts = splitSemicolons(cfg);
  if (parts.size() == 1) return OpenDest(cfg);
  std::vector<std::unique_ptr<proto::Destination>> dests;
  for (std::string_view part : parts) {
    DestResult r = OpenDest(part);
    if (r.err) return {nullptr, errors::Info(r.err, "OpenDest failed:")->Detail(r.err)};
    dests.push_back(std::move(r.dest));
  }
  return {std::make_unique<Multi>(std::move(dests)), Error()};
}

Multi::Multi(std::vector<std::unique_ptr<proto::Destination>> dests)
    : dests_(std::move(dests)) {}

Multi::~Multi() = default;

Error Multi::Close() {
  for (auto& d : dests_) (void)d->Close();
  dests_.clear();
  return {};
}

std::string Multi::DisplayBase() { return ""; }

std::string Multi::Eigen() {
  std::string out;
  for (size_t i = 0; i < dests_.size(); ++i) {
    if (i > 0) out += ';';
    out += dests_[i]->Eigen();
  }
  return out;
}

namespace {

bool isTaken(const Error& e) { return e == proto::ErrEntryExists || e.Code() == EEXIST; }

// Delete and Move: the results of every destination, folded as one error.
// When every failure is "not found" or "exists", the bare value comes back
// as a single destination's would ("exists" when any said so), so the run
// treats a fan-out the same way: a destination that missed a rename or a
// delete in an earlier job (a transient failure) does not fail every later
// job.
Error foldResults(const std::vector<Error>& errs) {
  size_t failed = 0, missing = 0, taken = 0;
  for (const Error& e : errs) {
    failed += e ? 1 : 0;
    missing += e == proto::ErrNoSuchEntry ? 1 : 0;
    taken += isTaken(e) ? 1 : 0;
  }
  if (failed == 0) return {};
  if (missing + taken == failed) return taken ? proto::ErrEntryExists : proto::ErrNoSuchEntry;
  if (failed == errs.size()) return errors::Info(errs[0], "errors:", resultList(errs));
  return errors::Info(ErrPartialOK, "errors:", failed, resultList(errs));
}

}  // namespace

Error Multi::Delete(std::string_view key) {
  std::vector<Error> errs;
  for (auto& d : dests_) errs.push_back(d->Delete(key));
  return foldResults(errs);
}

int64_t Multi::BatchBelow() const {
  int64_t n = dests_.empty() ? 0 : dests_.front()->BatchBelow();
  for (const auto& d : dests_) n = std::min(n, d->BatchBelow());
  return n;
}

int Multi::MaxParallel() const {
  int n = dests_.empty() ? 1 : dests_.front()->MaxParallel();
  for (const auto& d : dests_) n = std::min(n, d->MaxParallel());
  return std::max(n, 1);
}

bool Multi::HoldsNothing() {
  return std::any_of(dests_.begin(), dests_.end(), [](auto& d) { return d->HoldsNothing(); });
}

void Multi::SetStateDir(const std::string& dir) {
  for (auto& d : dests_) d->SetStateDir(dir);
}

Error Multi::Flush() {
  std::vector<Error> errs;
  for (auto& d : dests_) errs.push_back(d->Flush());
  return foldResults(errs);
}

Error Multi::Move(std::string_view oldKey, std::string_view newKey) {
  std::vector<Error> errs;
  for (auto& d : dests_) errs.push_back(d->Move(oldKey, newKey));
  return foldResults(errs);
}

Error Multi::SetMode(std::string_view key, uint32_t mode) {
  std::vector<Error> errs;
  for (auto& d : dests_) errs.push_back(d->SetMode(key, mode));
  return foldResults(errs);
}

Error Multi::Put(const proto::EntryRef& entry, io::Reader& f, std::string_view mime) {
  const size_t n = dests_.size();
  std::vector<io::Pipe> pipes;
  std::vector<Error> putErrs(n);
  std::vector<std::thread> tasks;
  pipes.reserve(n);
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) pipes.push_back(io::NewPipe());

  std::vector<io::Writer*> ends;
  for (size_t i = 0; i < n; ++i) {
    io::PipeReader* r = pipes[i].reader.get();
    proto::Destination* d = dests_[i].get();
    try {
      tasks.emplace_back([d, r, &f, &entry, mime, err = &putErrs[i]] {
        fanOutReader in(*r, f);
        *err = d->Put(entry, in, mime);
        (void)r->Close();  // closing a pipe's reading end only wakes the writer
      });
    } catch (const std::system_error& e) {
      // No thread for this destination: it fails, the others go on.
      putErrs[i] = Error::Sys(e.code().value() ? e.code().value() : EAGAIN, "start upload task");
      (void)r->Close();
      tasks.emplace_back();
    }
    ends.push_back(pipes[i].writer.get());
  }

  OptimisticMultiWriter mw(ends);
  const io::CopyResult copied = io::Copy(mw, f);
  for (io::Pipe& p : pipes) {
    // A failed read must not reach a destination as a normal end of data.
    (void)p.writer->CloseWithError(copied.err);
  }
  for (std::thread& t : tasks) {
    if (t.joinable()) t.join();
  }
  if (copied.err) return copied.err;

  std::vector<Error> errs(n);
  size_t failed = 0;
  for (size_t i = 0; i < n; ++i) {
    errs[i] = putErrs[i] ? putErrs[i] : mw.Writers[i].Err;
    failed += errs[i] ? 1 : 0;
  }
  if (failed == 0) return {};
  return errors::Info(ErrPartialOK, "writers:", failed, resultList(errs));
}

}  // namespace zendry::stg
