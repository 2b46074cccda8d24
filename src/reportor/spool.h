// The spool of a report: an append-only scratch file that holds the rows of
// one section of a run while the run goes on, so that a run of a million
// items costs the collector a small buffer instead of a million rows in
// memory. The page is written at the end of the run by copying the spools
// into it.
//
// The file is made in the report folder and its name is removed at once
// (the spool keeps a descriptor for writing and one for reading), so a spool
// never shows in a listing and a killed process leaves nothing behind: the
// kernel frees the space when the last descriptor closes. Where a removed
// name stays until its file is closed (Windows without POSIX delete
// semantics), the spool removes it once more when it closes. Only when removing
// the name fails does a file stay: its maker removes it later, and its name
// is a scratch name (IsScratchName) that RemoveScratchFiles clears at the
// next start of the program.
//
// Not safe for concurrent use: one run's thread owns its spools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::reportor {

class Spool {
 public:
  // Bytes appended before they go to the file in one write.
  static constexpr size_t kBufferSize = 16 * 1024;

  // Makes a spool in the folder `dir` through `env` (which must outlive
  // it). On failure returns the file system's error with the step and path
  // in its text, and no file is left under the name, unless its removal
  // failed too: then `*leftover` names the file for the caller to remove
  // later (it is left empty otherwise).
  [[nodiscard]] static Error Open(env::Env* env, const std::string& dir, std::unique_ptr<Spool>* out,
                                  std::string* leftover);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Appends `data`; it reaches the file when the buffer is full or at
  // CopyTo. Returns the write's error (ENOSPC on a full disk); after an
  // error the spool is unusable.
  [[nodiscard]] Error Append(std::string_view data);

  // Writes everything appended so far to `out`, from the first byte.
  // May be called again later (with more appended between). Returns the
  // spool's own read or write error, or `out`'s error unchanged.
  [[nodiscard]] Error CopyTo(io::Writer* out);

  // Bytes appended so far.
  int64_t Size() const { return written_ + static_cast<int64_t>(buf_.size()); }

 private:
  Spool(env::Env* env, std::string path, std::unique_ptr<env::WritableFile> w,
        std::unique_ptr<env::ReadableFile> r);
  Error flush();
  Error writeOut(std::string_view data);

  env::Env* const env_;
  const std::string path_;  // the name it was made under (for error texts)
  std::unique_ptr<env::WritableFile> w_;
  std::unique_ptr<env::ReadableFile> r_;
  std::string buf_;       // appended, not yet in the file (grows to kBufferSize)
  int64_t written_ = 0;   // bytes in the file
};

// A fresh scratch name in `dir` for a spool or a page being written:
// ".report-<pid>-<n>.tmp", where n counts up within the process.
std::string ScratchName(const std::string& dir);

// Creates a new file (mode 0600) under a fresh scratch name in `dir`: its
// name in *path, the file in *out. A name of this process may be taken by a
// file a killed earlier process with the same id left; the next number is
// tried then. The env's error when none could be made.
Error NewScratchFile(env::Env* env, const std::string& dir, std::string* path,
                     std::unique_ptr<env::WritableFile>* out);

// True for the names ScratchName makes (of any process).
bool IsScratchName(std::string_view name);

// Removes the scratch files in `dir` that a killed process may have left
// (a page it was writing); those named with this process's id are left to
// the collectors of this process. Only for a collector that starts while no
// other process writes reports into `dir`: the service's single-instance
// lock makes that so. Returns the first error; removes what it can.
[[nodiscard]] Error RemoveScratchFiles(env::Env* env, const std::string& dir);

}  // namespace zendry::reportor
