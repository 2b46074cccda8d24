// Making folders on an FTP server, each at most once per storage: DirMaker
// remembers every folder it made or found to exist, so that storing many
// files into one folder sends the folder commands only for the first.
//
// Used by the one thread that uses its storage.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors/error.h"
#include "stg/ftp/client.h"

namespace zendry::ftp {

// True when the server lets us change into `path` (so it is a folder). The
// current folder changes; every other command uses absolute paths.
bool IsDir(Client& conn, std::string_view path);

class DirMaker {
 public:
  // Makes `path` and its missing parents below the server root. Success when
  // the folder exists afterwards (made now, found, or remembered); otherwise
  // the error of making the first folder that could not be made.
  Error MkdirAll(Client& conn, std::string_view path);

  // Forgets `path` and every folder below it (after they were removed).
  void Forget(std::string_view path);

  // Makes one folder: success when made now; proto::ErrEntryExists when it is
  // remembered or turns out to be a folder already; otherwise the server's
  // refusal, after a Warn log line "ftp.Mkdir failed:".
  Error Mkdir(Client& conn, std::string_view path);

 private:
  // Every folder made or found to exist; never cleared.
  std::unordered_map<std::string, bool> exists_;
};

}  // namespace zendry::ftp
