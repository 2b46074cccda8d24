// One synchronisation pass: list the source, compare the listing with the
// base (the listing as last recorded in the change log), and apply the
// differences to the destination one file at a time: renames first, then
// uploads of new files, then uploads of changed files, then (when allowed)
// deletions. Each success is recorded in the change log at once and logged;
// every operation is reported as an Item. A failed operation does not stop
// the pass; the next pass tries it again.
#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "sync/proto/proto.h"

namespace zendry::sync {

// The input of one run. The storages, reporter and change log are not owned
// and are used only from the caller's thread for the length of Run.
struct Config {
  proto::Source* Src = nullptr;        // required
  proto::Destination* Dest = nullptr;  // required
  proto::EntryList Base;               // the listing as last recorded; reordered by Run
  proto::Reporter* Reporter = nullptr;  // optional: nilReporter when null
  proto::ChangeLog* ChangeLog = nullptr;  // required
  bool Deletable = false;  // delete what is gone from the source
};

// Runs one pass. Returns none when every operation succeeded or there was
// nothing to do; the chain "sync.Run: src.ListAll failed" when the listing
// failed (then nothing is reported); a plain error "Sync done: N file(s)
// failed" when N > 0 operations failed.
[[nodiscard]] Error Run(Config& cfg);

// A reporter that does nothing; used when the configuration names none.
class nilReporter final : public proto::Reporter {
 public:
  void StartReport() override {}
  void Report(proto::ItemRef) override {}
  void EndReport(int, Error) override {}
};

// The steps of a pass, each returning none or an error chain.
// Uploads one file: src.Open then dest.Put; the stream is closed either way.
Error putFile(proto::Source& src, proto::Destination& dest, const proto::EntryRef& entry);
// Renames on the destination; when the old key is missing or the new one is
// taken (ErrNoSuchEntry, ErrEntryExists, or any error carrying the system's
// EEXIST code) the new key is uploaded instead, and the old key is left.
Error moveFile(proto::Source& src, proto::Destination& dest, std::string_view oldk,
               const proto::EntryRef& ne);
// Deletes from the destination; a key already gone counts as success.
Error deleteFile(proto::Destination& dest, std::string_view key);

}  // namespace zendry::sync
