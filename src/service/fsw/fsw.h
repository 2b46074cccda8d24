// Watches one folder and everything below it for changes and calls a
// function for every change the system reports, on a thread of its own.
//
// The service opens one watcher per task on the task's source folder and
// takes each event only as a sign that the folder changed. On Linux the
// watcher is built on inotify with one watch per folder: folders created or
// moved in below the root are watched as soon as they appear, and a stop
// signal reaches the watcher thread through an eventfd. On Windows it is one
// ReadDirectoryChangesW request over the whole tree, completed on an I/O
// completion port of the watcher's own, which also carries the stop signal;
// the watched folder cannot be deleted or renamed while it is watched.
//
// Order of use: Open, then Start once, then at most one effective Close
// (further calls do nothing). Destroying a watcher closes it and waits for
// its thread to end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::fsw {

// Action codes of Event::Action.
enum : int32_t {
  ActionAdded = 1,       // created, or moved in from outside the watched tree
  ActionRemoved = 2,     // deleted
  ActionModified = 3,    // content or attributes changed
  ActionRenamedOld = 4,  // moved away from this name
  ActionRenamedNew = 5,  // moved to this name (follows its ActionRenamedOld)
};

// Names of the action codes 1 to 5, index 0 unused; for display only.
extern const std::array<std::string_view, 6> eventActionNames;

// One change.
//
// inotify events map onto the codes as follows: IN_CREATE and an IN_MOVED_TO
// that does not complete a rename inside the tree give 1; IN_DELETE gives 2;
// IN_MODIFY, IN_ATTRIB and IN_CLOSE_WRITE give 3; IN_MOVED_FROM gives 4; the
// IN_MOVED_TO of a rename pair gives 5. Windows gives the codes itself; it
// reports a move between two folders of the tree as 2 and 1, a rename in
// one folder as 4 and 5. When the system's queue overflowed and changes
// were lost (IN_Q_OVERFLOW; on Windows a completion of zero bytes or
// ERROR_NOTIFY_ENUM_DIR), one event with code 3 and an empty name stands
// for "something below the root changed".
struct Event {
  int32_t Action = 0;
  // Path of the changed entry relative to the watched folder, "/" between
  // folder names; bytes as the file system holds them (Linux), UTF-8
  // (Windows).
  std::string Name;

  // "<action name>: <Name>" for the codes 1 to 5, else "<code>: <Name>".
  std::string String() const;
};

using EventFunc = std::function<void(const Event&)>;
using ErrorFunc = std::function<void(Error)>;

// Options of Start.
struct Config {
  // Called on the watcher thread for every failure of the watcher (a failed
  // wait or read, a folder that could not be watched). Empty: logError.
  ErrorFunc OnError;
  // The read buffer holds this many events of 272 bytes each; a value below
  // 8 is replaced by 1024.
  int32_t EventsLimit = 1024;
  // Non-zero: Close waits until the watcher thread has ended and released
  // its descriptors.
  int32_t WaitingToClose = 0;
};

// Bytes in one event slot of the read buffer.
constexpr int32_t kEventSize = 272;

// The options with defaults filled in: no options give logError, 1024 and 0;
// given options get logError for a missing OnError and 1024 for an
// EventsLimit below 8. WaitingToClose is kept.
Config validateCfg(const std::optional<Config>& cfg);

// The default OnError: logs "Watcher failed:" and the error's text at the
// Error level of the process-wide logger.
void logError(Error err);

class Watcher {
 public:
  class Impl;  // per platform
  explicit Watcher(std::unique_ptr<Impl> impl);
  // Closes the watcher (as Close) and waits for the watcher thread to end.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the watcher thread with `cfg` (none: all defaults) and returns at
  // once. From then on `onEvent` and OnError are called on that thread only,
  // one call at a time, events in the order the system reported them. They
  // must not block for long: while they run, changes are only queued (and
  // the system's queue may overflow). Folders below the root that cannot be
  // watched are reported through OnError; in particular, when the system's
  // limit of watches is reached the error tells to raise
  // fs.inotify.max_user_watches, and every folder that could be watched stays
  // watched. REQUIRES: called once. A Start after Close (which any thread
  // may call at any time) starts nothing.
  void Start(const std::optional<Config>& cfg, EventFunc onEvent);

  // Stops the watcher; always returns success. The watcher thread releases
  // its descriptors, prints "FSMon: terminated" on standard output and ends.
  // With WaitingToClose set, returns only after that. Without Start, releases
  // the descriptors itself. Safe to call from any thread; only the first call
  // has an effect.
  Error Close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct OpenResult {
  std::unique_ptr<Watcher> watcher;  // null on failure
  Error err;
};

// Prepares a watcher of the folder `root` and everything below it. Changes
// made from now on are queued for the watcher thread. Fails with the system's
// error (carrying the errno, e.g. ENOENT, ENOTDIR, EACCES, with the path in
// its text) when `root` cannot be watched; nothing is left open then.
// Folders below the root that cannot be watched do not fail Open; they are
// reported through OnError once the watcher is started.
// With `followDirLinks`, symbolic links to folders below the root are
// watched into like folders (as a listing that follows them sees them); a
// folder reached twice (a link cycle, a bind mount) is watched once. Windows
// does not watch through links: there the flag changes nothing.
[[nodiscard]] OpenResult Open(std::string_view root, bool followDirLinks = false);

}  // namespace zendry::fsw
