// The service's configuration: the records of zendry.conf and their JSON
// form. The file is read with config::LoadFile and written by SaveSettings
// (settings.h) in a fixed layout that other tools of the system read and
// write too, so Marshal reproduces it byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "service/cc/config/config.h"

namespace zendry::zendry {

// One synchronisation task: a watched source folder and its destination.
struct SyncTask {
  std::string Src;           // "src": a folder path or a "local:" address
  // "dest": destination address (";" joins several). Its folders (bare
  // paths and "local:" bases) must be absolute; a ";" within a folder's name
  // is written as %3B in the "local:base=" form.
  std::string Dest;
  int32_t Deletable = 0;     // "deletable": non-zero repeats deletions
  int32_t SyncDuration = 0;  // "syncdur": quiet period in seconds; 0 is 500 ms
  // "maxwait": a run starts at most this many seconds after the first change
  // it has not synced, even while changes go on; 0 is 60 s. Written to the
  // file only when set.
  int32_t MaxWait = 0;
  // "full_scan_interval": between runs that list only the folders the
  // watcher saw change, a run lists the whole folder at least this many
  // seconds after the last full listing; 0 is one hour. Written to the
  // file only when set.
  int32_t FullScanInterval = 0;
  // "max_delete": the mass-delete guard of a deleting task. Unset: a run
  // deletes nothing when the source lists no file or when it would delete
  // more than half of a destination of 50 files or more; N >= 0: nothing
  // when the source lists no file or more than N files would go; -1: no
  // guard. A value below -1 is refused. Written to the file only when set.
  std::optional<int32_t> MaxDelete{};
  // "transfers": files a run uploads at once; 0 is the job's default (4),
  // values above 64 count as 64. Written to the file only when set.
  int32_t Transfers = 0;

  // Field by field: a task read again from an unchanged entry is equal.
  bool operator==(const SyncTask&) const = default;
};
// Tasks are shared between the configuration and the task that runs them; a
// running task never sees a record that is edited later, because saving
// settings puts a new record in place of the old one.
using SyncTaskRef = std::shared_ptr<SyncTask>;

// The whole content of zendry.conf.
struct Config {
  std::vector<SyncTaskRef> Tasks;  // "tasks", in file order; never holds null
  std::string AccessKey;           // "access_key"
  std::string SecretKey;           // "secret_key"
  int32_t ReportMode = 0;          // "report_mode": 0 none, 1 HTML reports
  int32_t DebugLevel = 0;          // "debug_level": the logger's output level
  // "up_host" and "rs_host": endpoints of the cloud service; empty keeps the
  // built-in hosts. Written to the file only when set.
  std::string UpHost;
  std::string RsHost;
  // "ca_file": a PEM file of certificate authorities that HTTPS trusts
  // besides the system's (a company's own authority); written only when set.
  std::string CAFile;
  // "request_timeout", "stall_timeout" (seconds) and "min_rate" (bytes a
  // second): the time limits of uploads in blocks (see
  // api/resumable/io/limittext.h); 0 keeps the default (30 s, 90 s, 16384).
  // A negative value is refused. Written to the file only when set.
  int32_t RequestTimeout = 0;
  int32_t StallTimeout = 0;
  int32_t MinRate = 0;
};

// Decoding for config::LoadFile. A task that is null or not an object, or a
// value of the wrong type, fails with an error that names the field
// ("tasks[1].syncdur"), as do a max_delete below -1, a dest with a
// relative folder and a negative time limit.
Error DecodeJson(const config::Json& j, SyncTask& t, std::string_view where);
Error DecodeJson(const config::Json& j, Config& c, std::string_view where);

// The file's bytes for `c`: indented JSON with every key in the order of the
// records above (zero values included; up_host, rs_host, ca_file and the time limits
// only when set; no
// tasks as null); each line break is "\n\r\n" followed by four spaces per
// level; ": " between a key and its value; no line break after the final
// "}". Strings are escaped with "<", ">", "&" and "#" as \u003c, \u003e,
// \u0026, \u0023, so any value reads back unchanged.
std::string Marshal(const Config& c);

// `s` as a quoted JSON string, escaped as Marshal escapes it: '"' and '\\'
// with a backslash, "\n", "\r", "\t" by name, other control characters and
// "<", ">", "&", "#", U+2028, U+2029 as \u00XX / \u2028 / \u2029 ("#"
// because the reader cuts every line at its first "#"), and every byte
// that is not part of valid UTF-8 as \ufffd.
std::string Quote(std::string_view s);

}  // namespace zendry::zendry
