// The local folder storage: a folder of the local file system as the source
// of a synchronisation (listed with sizes, modification times and file
// identities that survive renames, read with a MIME type from the file
// name) and as a destination (files written, deleted and renamed under the
// folder, intermediate folders made and removed as needed). The listing
// leaves out what the folder's ignore file names and never lists FIFOs,
// sockets or devices.
//
// Address forms: a bare folder path ("/data/photos"), or "local:" followed by
// form text with the keys "base" (the folder) and "symlink" ("", "keep",
// "skip" or "follow"), e.g. "local:base=%2Fdata%2Fphotos&symlink=skip".
//
// Keys are "/"-separated paths relative to the folder. A key that would
// reach outside the folder (absolute, with "." or ".." elements, empty
// elements, or a NUL byte) is refused with an EINVAL error naming the key.
//
// All file access goes through an env::Env (tests pass a FaultEnv), the
// walk's reading of folders included.
//
// As a destination the folder follows the naming rules of its platform
// (names.h). On Windows a key with an element Windows cannot hold is
// refused with ErrNameNotHeld by Put and as a Move target, and is missing
// (ErrNoSuchEntry) for Delete and as a Move source, since the system would
// take it for another name ("x." for "x"). Where a folder holds an element
// of a key in another case, the key is refused with ErrNameTwin by Put and
// as a Move target and is missing for Delete and as a Move source: the file
// held is another key's. A rename that changes only case goes through. On
// POSIX every key CheckKey allows is held, case-sensitively.
//
// A Storage holds no file handles between calls. Open and Put may run on
// several threads at once (MaxParallel), and Flush beside them; Move and
// Delete come from one job thread while no Put runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/formutil/formutil.h"
#include "base/io/io.h"
#include "stg/local/names.h"
#include "stg/stg.h"
#include "sync/proto/proto.h"

namespace zendry::local {

// Symbolic-link modes.
enum : int {
  SymlinkKeep = 0,    // links to folders are walked into; other links listed as themselves
  SymlinkSkip = 1,    // links are left out
  SymlinkFollow = 2,  // links listed (or walked) as their targets
};

// The settings as an address spells them.
struct ConfigEx {
  std::string Root;         // key "base"
  std::string SymlinkMode;  // key "symlink"

  // The declaration the form decoder fills the record by.
  static const formutil::FieldList<ConfigEx>& Fields();
};

struct Config {
  std::string Root;     // left empty by the address openers
  int SymlinkMode = 0;  // SymlinkKeep, SymlinkSkip or SymlinkFollow
};

// Wall-clock time in nanoseconds since 1970 (the clock of file times).
int64_t nowNs();

class Storage final : public proto::Source, public proto::Destination {
 public:
  // `env` (not owned) must outlive the storage.
  Storage(std::string root, Config cfg, env::Env* env = env::Env::Default())
      : Root(std::move(root)), cfg_(std::move(cfg)), env_(env), startNs_(nowNs()) {}
  ~Storage() override;

  // Ends the job's writes: drops the storage's job mark (see Put), or, when
  // this job wrote nothing, removes what a killed job left. Always succeeds.
  Error Close() override;
  // Root: the folder's path followed by "/".
  std::string DisplayBase() override { return Root; }
  // Root: the folder's own path, for the job driver's overlap checks.
  std::string LocalRoot() override { return Root; }
  // The folder's cleaned absolute path.
  std::string Eigen() override;
  // FeatureIno.
  int Features() override { return proto::FeatureIno; }
  // Reads and writes of different files do not share state (see mu_).
  int MaxParallel() const override { return kMaxParallel; }
  static constexpr int kMaxParallel = 64;
  int64_t BatchBelow() const override { return kBatchBelow; }
  static constexpr int64_t kBatchBelow = 256 * 1024;
  // True when the folder is missing or holds nothing but temporary files.
  bool HoldsNothing() override;
  // True for a key with an element the folder cannot hold (see Put).
  bool NeverHolds(std::string_view key) override { return unholdable(key); }

  // Every file under the folder, in walk order. Fails with the system error
  // (its text naming the path) when the folder or a folder below it cannot
  // be read; no partial list.
  proto::ListResult ListAll() override;
  proto::ListResult ListAllExcept(const std::function<bool(const proto::Entry&)>& known) override;
  // The file for reading, with the type of its extension ("" if unknown).
  // Errors are the bare system errors: ErrNoSuchEntry when missing.
  proto::OpenResult Open(std::string_view key) override;

  // Refuses, before anything is made, a key the folder cannot hold:
  // Info(ErrNameNotHeld, ...) or Info(ErrNameTwin, ...) (see names.h).
  // Otherwise makes the parent folders and writes the file atomically: into a
  // temporary file beside it (see tempfile.h), renamed over the key when
  // complete, so a failed or cut-short copy leaves the old file whole. The
  // new file gets the permission bits (rwx only) of the file `f` reads when
  // `f` is a file the local source opened, else 0600; never more than the
  // umask allows. Nothing is flushed per file: Flush does it for all.
  // Errors of the folder creation, the file creation, the copy or the
  // rename, unchanged.
  //
  // The first Put, Move or Delete of a job takes the job mark, a lock file
  // (kTempPrefix + "job") in the folder; a mark left by a killed job makes
  // it remove that job's temporary files first.
  Error Put(const proto::EntryRef& entry, io::Reader& f, std::string_view mime) override;
  // Deletes the file (never a folder), then removes parent folders that it
  // left empty. ErrNoSuchEntry when there is no file of that key: it is
  // missing, a folder above it is missing or is a file, or a folder stands
  // at the key (left in place). When the root itself is missing or not a
  // folder, the key may well be back with it: a failure naming the root,
  // never ErrNoSuchEntry.
  Error Delete(std::string_view key) override;
  // Renames without ever replacing: EEXIST (bare, not ErrEntryExists) when
  // newKey is taken, ErrNoSuchEntry when oldKey is missing (a failure
  // naming the root, as for Delete, when the root is gone). Makes newKey's
  // parent folders first and removes oldKey's emptied folders after.
  // newKey is refused as Put refuses it. Under case-insensitive rules a
  // newKey that differs from oldKey only in case renames each element
  // whose case changes (a folder with all it holds), and is done when the
  // folder already holds the new spelling.
  Error Move(std::string_view oldKey, std::string_view newKey) override;
  // Sets the permission bits of the file of `key` (a regular file: anything
  // else there is ErrNoSuchEntry, as is a name the folder cannot hold).
  Error SetMode(std::string_view key, uint32_t mode) override;
  // Makes every Put, Move and Delete so far durable: one flush of the file
  // system holding the folder (none when nothing was written since the
  // last). Errors: the system error of the flush.
  Error Flush() override;

  const std::string Root;  // cleaned absolute path of the folder + "/"
  const Config& cfg() const { return cfg_; }
  // The naming rules of another platform for this folder (tests lay the
  // Windows rules over a Linux folder). Call before the first operation.
  void SetNameRules(const NameRules& rules) { names_ = rules; }
  // The file layer every access of the storage goes through.
  env::Env& env() const { return *env_; }

 private:
  // Takes the job mark (once per job) and, when a killed job left its mark,
  // removes that job's temporary files. `writing`: this job is about to
  // write (at Close it is not, and a missing mark means nothing to do).
  void takeMark(bool writing);
  // None when Root is a folder (through links); else the failure to report.
  Error checkRootIsFolder();
  std::string markPath() const;
  // Whether a Put of this job made or found `dir` (and no rename or delete
  // since may have removed it); remembers one.
  bool madeDir(const std::string& dir) const;
  void rememberDir(std::string dir);  // REQUIRES: mu_ held
  // None when the folder can hold `key` as spelled (see Put).
  Error checkNewName(std::string_view key);
  // Its part under case-insensitive rules: ErrNameTwin in a chain when an
  // element is held in another case.
  Error checkCase(std::string_view key);
  // True when some element of `key` is a name the folder cannot hold.
  bool unholdable(std::string_view key) const;
  // How the folder holds `key` under case-insensitive rules: kOther when
  // some element is held in another case.
  Spelling spelledAsHeld(std::string_view key);
  // The spelling of `element` in folder `dir` (ending with "/"), from
  // spelledDirs_ for a folder checked before.
  SpellingResult spellingIn(const std::string& dir, std::string_view element);
  // Move for keys that differ only in case.
  Error renameCase(std::string_view oldKey, std::string_view newKey);
  // After a rename or delete: marks the storage written (for Flush) and
  // forgets the folders made or checked, which it may have changed.
  void forgetDirs();

  Config cfg_;
  env::Env* const env_;
  const int64_t startNs_;                // when the storage was made (job start)
  // Guards the fields below: Puts on several threads share them. Never held
  // while a file is copied.
  mutable std::mutex mu_;
  bool markTried_ = false;               // takeMark ran
  std::atomic<bool> markDone_{false};    // takeMark ran, read without mu_
  std::unique_ptr<env::FileLock> mark_;  // held job mark
  bool leftover_ = false;  // a temporary file could not be removed: keep the mark
  bool dirty_ = false;     // written since the last Flush
  // New files are written unnamed until the file system turns that down.
  std::atomic<bool> unnamed_{true};
  // Folders that Puts made or found: each is made once however many
  // files go into it, whichever thread puts them. Bounded by kMadeDirs.
  std::unordered_set<std::string> madeDirs_;
  static constexpr size_t kMadeDirs = 4096;
  NameRules names_ = PlatformNameRules();
  // Under case-insensitive rules: folders (Root + elements + "/") found
  // spelled as the keys that named them. Bounded by kMadeDirs.
  std::unordered_set<std::string> spelledDirs_;
};

struct ParseResult {
  ConfigEx cfg;
  Error err;
};
// Decodes a "local:" address. Not beginning with "local:" (case-sensitive):
// bare EINVAL. A bad escape: Info(EINVAL, "url.ParseQuery failed") with the
// parser's error as Detail. Other keys are ignored; absent keys give "".
ParseResult Parse(std::string_view cfg);

struct ModeResult {
  int mode = 0;
  Error err;
};
// The mode number of a "symlink" name: "" and "keep" 0, "skip" 1,
// "follow" 2; any other: Info(EINVAL, "invalid symlink", name).
ModeResult SymlinkModeOf(std::string_view name);

struct CleanResult {
  std::string path;
  Error err;
};
// The absolute, lexically cleaned form of `file`: relative paths are taken
// from the working folder, "." and ".." elements resolved, repeated "/"
// collapsed, no trailing "/" (except for "/" itself). An empty path is
// EINVAL: it names no folder.
CleanResult CleanPath(std::string_view file);

struct NewResult {
  std::unique_ptr<Storage> storage;
  Error err;
};
// A storage over `rootDir` (nothing on the disk is looked at). `cfg` is
// optional; its fields are copied. Fails with Info(err, "CleanPath failed:",
// rootDir)->Detail(err) when the path cannot be made absolute.
NewResult New(std::string_view rootDir, const Config* cfg = nullptr,
              env::Env* env = env::Env::Default());

// The lister behind Storage::ListAll, reading through `env`: `dir` is the
// folder's cleaned path, `mode` the symbolic-link mode; `known`, when set,
// leaves out the files whose entries it accepts (Storage::ListAllExcept).
proto::ListResult ListAll(env::Env& env, const std::string& dir, int mode,
                          std::function<bool(const proto::Entry&)> known = nullptr);

// The openers. OpenSource/OpenDest take a bare folder path (mode 0);
// OpenSourceEx/OpenDestEx a "local:" address (Parse, mode, New).
stg::SourceResult OpenSource(std::string_view rootDir);
stg::DestResult OpenDest(std::string_view rootDir);
stg::SourceResult OpenSourceEx(std::string_view cfg);
stg::DestResult OpenDestEx(std::string_view cfg);

// Enters the four openers into the tables of module stg: OpenSource and
// OpenDest for the empty scheme, OpenSourceEx and OpenDestEx for "local".
void Register();

// EINVAL naming `key` when it would reach outside the storage's folder.
Error CheckKey(std::string_view key);

}  // namespace zendry::local
