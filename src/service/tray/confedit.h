// Editing zendry.conf for the settings dialog without losing anything the
// dialog does not show. The file is JSON in which "#" starts a comment; the
// dialog shows five values (the account keys, the first task's source folder,
// and the bucket and key prefix of the first task's cloud destination). OK
// changes only the values the user changed, in the text of the file as it is
// at that moment: every other byte (other tasks, hand-added keys such as
// up_host, comments, layout, a folder destination with its deletable and
// syncdur) stays as it was.
//
// Pure functions on texts; no I/O. Safe to call from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::tray::confedit {

// The five values of the dialog.
struct Fields {
  std::string AccessKey;
  std::string SecretKey;
  std::string SyncDir;
  std::string Bucket;
  std::string KeyPrefix;
  friend bool operator==(const Fields&, const Fields&) = default;
};

// What the first task's destination is.
enum class DestKind {
  kNone,     // no task, or an empty destination
  kBucket,   // one cloud bucket: Bucket and KeyPrefix show it
  kFolder,   // a local folder (a plain path or a "local:" address)
  kFtp,      // an FTP server
  kSeveral,  // a list of destinations
  kOther,    // anything else, including a cloud address that does not parse
};

// What the dialog shows for a file.
struct View {
  Fields fields;                      // empty when the file cannot be used
  DestKind dest = DestKind::kNone;
  std::string destFolder;             // kFolder: the destination as written
  bool missing = false;               // there is no file yet
  bool broken = false;                // the file exists but cannot be used
  int line = 0, column = 0;           // broken by a syntax error: where (from 1)
  std::string problem;                // broken: why, never quoting the file
};

// The view of the file `text` (nullopt: there is no file). A file is broken
// when its comment-free text is not JSON, or a value has the wrong type; the
// problem then names the line and column, or the field, never the text.
View Inspect(std::optional<std::string_view> text);

struct EditResult {
  std::string text;
  Error err;
};

// The new text of the file `text` after OK: each field that differs between
// `shown` (what the dialog showed) and `edited` (what it holds now) is
// written, every other byte is kept. The first task's destination is
// rewritten only when Bucket or KeyPrefix changed: a cloud destination keeps
// its other settings, any other destination is replaced by a cloud address
// of the two. Without a task, one is added ({src, dest, deletable 0,
// syncdur 0}) when SyncDir, Bucket or KeyPrefix is not empty. Values are
// written so that they read back unchanged ("#" as \u0023, since "#" starts
// a comment). Errors: the text is broken (see Inspect) or the edit would not
// read back as intended; nothing is to be written then.
EditResult Apply(std::string_view text, const Fields& shown, const Fields& edited);

// A whole new file for the values `f` (for a missing file): the
// account keys and one task, the folder into the cloud bucket, deletable 0,
// syncdur 0, in the service's own layout.
std::string NewFile(const Fields& f);

}  // namespace zendry::tray::confedit
