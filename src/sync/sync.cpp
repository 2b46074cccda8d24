#include "sync/sync.h"

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/inodiff/inodiff.h"
#include "sync/namediff/namediff.h"

namespace zendry::sync {

Error putFile(proto::Source& src, proto::Destination& dest, const proto::EntryRef& entry) {
  auto opened = src.Open(entry->Key);
  if (opened.err) {
    return errors::Info(opened.err, "putFile: src.Open failed", entry->Key)->Detail(opened.err);
  }
  Error err = dest.Put(entry, *opened.stream, opened.mime);
  opened.stream->Close();
  if (err) return errors::Info(err, "putFile: dest.Put failed", entry->Key)->Detail(err);
  return {};
}

Error moveFile(proto::Source& src, proto::Destination& dest, std::string_view oldk,
               const proto::EntryRef& ne) {
  Error err = dest.Move(oldk, ne->Key);
  if (!err) return {};
  // A taken new key is also what a storage reports with the system's own
  // "file exists" code (a local folder does): failing the rename would fail
  // it again in every later run, so the new key is uploaded instead.
  if (err == proto::ErrNoSuchEntry || err == proto::ErrEntryExists || err.Code() == EEXIST) {
    return putFile(src, dest, ne);
  }
  return errors::Info(err, "moveFile: dest.Move failed", oldk, ne->Key)->Detail(err);
}

Error deleteFile(proto::Destination& dest, std::string_view key) {
  Error err = dest.Delete(key);
  if (!err || err == proto::ErrNoSuchEntry) return {};
  return errors::Info(err, "deleteFile: dest.Delete failed", key)->Detail(err);
}

namespace {

// Applies the operations of one pass and reports each of them.
class pass {
 public:
  pass(proto::Reporter& rep) : rep_(rep) {}

  // Tries one operation: logs it, runs `step`, calls `record` on success,
  // and reports the item.
  void apply(std::string msg, const std::function<Error()>& step,
             const std::function<Error()>& record, std::string key, int64_t fsize,
             int64_t fsizeOld) {
    if (log::Std().Level.load(std::memory_order_relaxed) <= log::LevelDebug) {
      std::string starting = "Starting to " + msg;
      starting[12] = static_cast<char>(std::tolower(static_cast<unsigned char>(starting[12])));
      log::Debug(starting);
    }
    Error err = step();
    if (!err) {
      if (Error rerr = record()) {
        err = errors::Info(rerr, "changelog: record failed")->Detail(rerr);
      }
    }
    if (!err) {
      log::Info(msg);
    } else {
      msg += " failed";
      errors::Info(errors::New(msg))->Detail(err)->Warn();
      ++failCount_;
    }
    auto item = std::make_shared<proto::Item>();
    item->Err = err;
    item->Key = std::move(key);
    item->SyncMsg = std::move(msg);
    item->Fsize = fsize;
    item->FsizeOld = fsizeOld;
    rep_.Report(std::move(item));
  }

  // The end-of-run step: logs the outcome, ends the report, returns the
  // summary error.
  Error finish() {
    Error result;
    if (failCount_ == 0) {
      log::Info("Sync done!");
    } else {
      result = errors::New(fmt::format("Sync done: {} file(s) failed", failCount_));
      log::Warn(result.Text());
    }
    rep_.EndReport(failCount_, result);
    return result;
  }

 private:
  proto::Reporter& rep_;
  int failCount_ = 0;
};

}  // namespace

Error Run(Config& cfg) {
  proto::Source& src = *cfg.Src;
  proto::Destination& dest = *cfg.Dest;
  proto::ChangeLog& cl = *cfg.ChangeLog;
  const std::string srcBase = src.DisplayBase();
  const std::string destBase = dest.DisplayBase();
  nilReporter nilRep;
  proto::Reporter& rep = cfg.Reporter ? *cfg.Reporter : nilRep;

  auto listed = src.ListAll();
  if (listed.err) {
    return errors::Info(listed.err, "sync.Run: src.ListAll failed")->Detail(listed.err);
  }
  proto::EntryList listing = std::move(listed.entries);

  std::vector<proto::MoveEntry> renames;
  proto::EntryList unpaired;  // what inodiff left of the base
  proto::EntryList* base = &cfg.Base;
  if (src.Features() & proto::FeatureIno) {
    auto r = inodiff::Do(cfg.Base, listing);
    unpaired = std::move(r.oldLeft);
    base = &unpaired;
    listing = std::move(r.newLeft);
    renames = std::move(r.moveEntries);
  }
  auto nd = namediff::Do(*base, listing);
  const auto& gone = nd.oldLeft;
  const auto& news = nd.newLeft;
  const auto& edits = nd.moveEntries;

  size_t count = news.size() + renames.size() + edits.size();
  if (cfg.Deletable) count += gone.size();
  if (count == 0) {
    log::Info("Sync: all things updated!");
    return {};
  }

  rep.StartReport();
  pass p(rep);
  for (const auto& me : renames) {
    p.apply("Move " + destBase + me.Old->Key + " => " + destBase + me.New->Key,
            [&] { return moveFile(src, dest, me.Old->Key, me.New); },
            [&] { return cl.Move(me.Old->Key, me.New); }, me.New->Key, me.New->Fsize, me.Old->Fsize);
  }
  for (const auto& e : news) {
    p.apply("Put " + srcBase + e->Key + " => " + destBase + e->Key,
            [&] { return putFile(src, dest, e); }, [&] { return cl.Put(e); }, e->Key, e->Fsize, 0);
  }
  for (const auto& me : edits) {
    p.apply("Put " + srcBase + me.New->Key + " => " + destBase + me.New->Key,
            [&] { return putFile(src, dest, me.New); }, [&] { return cl.Put(me.New); }, me.New->Key,
            me.New->Fsize, me.Old->Fsize);
  }
  if (cfg.Deletable) {
    for (const auto& e : gone) {
      p.apply("Delete " + destBase + e->Key, [&] { return deleteFile(dest, e->Key); },
              [&] { return cl.Delete(e->Key); }, e->Key, 0, e->Fsize);
    }
  }
  return p.finish();
}

}  // namespace zendry::sync
