#include "sync/changelog/pending.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/errors/errors.h"
#include "sync/changelog/changelog.h"

namespace zendry::changelog {
namespace {

constexpr mode_t kNotePerm = 0600;
constexpr size_t kNoteLimit = 4096;

std::string noteName(const std::string& fname) { return fname + ".pending"; }

// "<boot> <dev> <ino> <size>\n" of the log as it stands, or "" when it
// cannot be looked at.
std::string noteOf(env::Env& env, const std::string& fname, std::string_view bootId) {
  env::FileInfo info;
  if (bootId.empty() || env.Stat(fname, &info)) return {};
  return fmt::format("{} {} {} {}\n", bootId, info.dev, info.ino, info.size);
}

}  // namespace

std::string BootId() {
  std::string id;
  if (env::ReadFile(*env::Env::Default(), "/proc/sys/kernel/random/boot_id", 256, &id)) return {};
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // Kept to one word, so that a note reads back as it was written.
  return id.find_first_of(" \n") == std::string::npos ? id : std::string();
}

Error NotePending(env::Env& env, const std::string& fname, std::string_view bootId) {
  const std::string note = noteOf(env, fname, bootId);
  if (note.empty()) return errors::New("changelog: no boot identity or log to note");
  std::unique_ptr<env::WritableFile> f;
  if (Error err = env.NewWritableFile(noteName(fname), env::OpenMode::kTruncate, kNotePerm, &f)) {
    return err;
  }
  if (Error err = f->Write(note)) return err;
  return f->Close();
}

bool PendingHolds(env::Env& env, const std::string& fname, std::string_view bootId) {
  std::string note;
  if (env::ReadFile(env, noteName(fname), kNoteLimit, &note)) return false;
  const std::string now = noteOf(env, fname, bootId);
  return !now.empty() && note == now;
}

ConfirmResult ConfirmPending(env::Env& env, const std::string& fname, std::string_view bootId,
                             const std::function<Error()>& flush) {
  const std::string name = noteName(fname);
  std::string note;
  if (Error err = env::ReadFile(env, name, kNoteLimit, &note)) {
    if (err.Code() == ENOENT) return {};
    (void)env.RemoveFile(name);
    return {false, err};
  }
  const bool holds = !note.empty() && note == noteOf(env, fname, bootId);
  // Removed before anything is confirmed: a note left behind by a failure
  // below must not be honoured later against a log this job appends to.
  if (Error err = env.RemoveFile(name); err && err.Code() != ENOENT) return {false, err};
  if (!holds) return {};
  if (Error err = flush()) return {false, err};
  std::unique_ptr<env::WritableFile> f;
  if (Error err = env.NewWritableFile(fname, env::OpenMode::kAppend, 0600, &f)) return {false, err};
  if (Error err = f->Write(kMarker)) return {false, err};
  if (Error err = f->Sync()) return {false, err};
  if (Error err = f->Close()) return {false, err};
  return {true, {}};
}

}  // namespace zendry::changelog
