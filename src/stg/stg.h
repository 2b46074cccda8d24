// Storage addressing and fan-out. Every storage is named by one address text;
// the scheme at its front ("local", "vorna", "ftp", or none for a bare folder
// path) picks the back end from two opener tables that the back ends fill at
// start-up (see stg/all/all.h: RegisterBuiltins). A destination text may list
// several addresses separated by ";": OpenMultiDest then joins them behind one
// Destination (Multi) that writes every file to all of them at once.
//
// Errors: ErrPartialOK ("partial ok") is the root of every fan-out failure;
// a scheme without an opener gives the bare invalid-argument error (EINVAL).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "sync/proto/proto.h"

namespace zendry::stg {

// "partial ok": some (or all) destinations of a fan-out failed. Compared by
// identity; fan-out failures are ErrorInfo chains whose root (Err) is this.
extern const Error ErrPartialOK;

struct SourceResult {
  std::unique_ptr<proto::Source> src;  // set exactly when err is none
  Error err;
};

struct DestResult {
  std::unique_ptr<proto::Destination> dest;  // set exactly when err is none
  Error err;
};

// An opener receives the whole address text (scheme included).
using SourceOpener = std::function<SourceResult(std::string_view cfg)>;
using DestOpener = std::function<DestResult(std::string_view cfg)>;

// Enter an opener for `scheme` (exact, case-sensitive; "" is the bare-path
// scheme). A second registration for the same scheme replaces the first.
// Safe to call from several threads; meant for start-up.
void RegisterSource(std::string_view scheme, SourceOpener opener);
void RegisterDest(std::string_view scheme, DestOpener opener);

// The scheme of an address: the ASCII letters at the front when at least two
// of them are followed by ":", case kept; "" in every other case.
//   "local:base=x" -> "local", "ftp://h/d" -> "ftp", "C:\data" -> "", "/a" -> ""
std::string ParseProto(std::string_view path);

// Look the scheme of `cfg` up and call its opener with the whole text.
// Returns the opener's result, or the bare EINVAL (Error::Sys(EINVAL), no
// message) when the scheme has no opener. Thread-safe.
SourceResult OpenSource(std::string_view cfg);
DestResult OpenDest(std::string_view cfg);

// `cfg` split at every ";". One part: exactly OpenDest(cfg). Several parts:
// each opened with OpenDest in order; the first failure returns
// Info(err, "OpenDest failed:")->Detail(err) (the part's text is left out: an
// address may carry a secret); otherwise a Multi over them in that order.
DestResult OpenMultiDest(std::string_view cfg);

// The fan-out destination. Put copies the source once into one in-memory
// pipe per destination, each read by its own thread; Delete and Move run on
// the caller's thread, destination after destination.
//
// Results: success when every destination succeeded; otherwise
//  - Put: Info(ErrPartialOK, "writers:", <failed count>, <list>) even when all
//    failed, or the source's own read error when reading `f` failed;
//  - Delete/Move: Info(ErrPartialOK, "errors:", <failed>, <list>) when some
//    failed, Info(<first destination's error>, "errors:", <list>) when all did.
// Delete/Move: when every failure is ErrNoSuchEntry or ErrEntryExists (or
// carries the EEXIST code), the bare ErrEntryExists (when any destination
// said "exists") or ErrNoSuchEntry comes back instead, as from a single
// destination: the run then uploads (Move) or counts the file as gone
// (Delete), and a destination that missed one operation catches up.
// Flush: every destination's, folded like Delete.
//
// Several Puts may run at once when every destination allows it (MaxParallel:
// the smallest of theirs); each Put has its own pipes and threads.
class Multi final : public proto::Destination {
 public:
  explicit Multi(std::vector<std::unique_ptr<proto::Destination>> dests);
  ~Multi() override;

  // Closes every destination in order, ignores their results, forgets them
  // and returns success.
  Error Close() override;
  Error Delete(std::string_view key) override;
  // Always "".
  std::string DisplayBase() override;
  // The destinations' Eigen texts joined by ";".
  std::string Eigen() override;
  Error Move(std::string_view oldKey, std::string_view newKey) override;
  // Every destination's, folded like Delete.
  Error SetMode(std::string_view key, uint32_t mode) override;
  Error Flush() override;
  Error Put(const proto::EntryRef& entry, io::Reader& f, std::string_view mime) override;
  // The smallest MaxParallel of the destinations (1 for none).
  int MaxParallel() const override;
  // The smallest BatchBelow of the destinations (0 for none).
  int64_t BatchBelow() const override;
  // Whether some destination holds nothing: the change log, shared by all,
  // is then wrong for that one.
  bool HoldsNothing() override;
  // Passed to every destination.
  void SetStateDir(const std::string& dir) override;

  size_t size() const { return dests_.size(); }
  // The destinations, in the order of the address text.
  const std::vector<std::unique_ptr<proto::Destination>>& dests() const { return dests_; }

 private:
  std::vector<std::unique_ptr<proto::Destination>> dests_;
};

}  // namespace zendry::stg
