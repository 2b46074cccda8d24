// A small FTP client: one control connection, passive data connections
// (EPSV, falling back to PASV) or active ones (EPRT, falling back to PORT,
// for servers behind which no passive connection gets through), binary
// transfers. It offers exactly what the
// FTP storage needs: connect, log in, list a folder (MLSD where the server
// announces it in FEAT, LIST otherwise), retrieve as a stream, store from a
// stream, make and change folder, log out and quit.
//
// Time-outs: every connect, read and write gives up after Options::Timeout
// without a byte moving (ETIMEDOUT), and every reply of the server (the
// greeting, FEAT, a multi-line reply) must end within two time-outs as a
// whole (ETIMEDOUT, naming the reply); a control connection that timed out or
// lost its place in the conversation is not used again (every later command
// fails at once).
//
// Safety: paths that hold CR, LF or NUL are refused (EINVAL) before anything
// is sent, so no path can smuggle a command onto the control connection. A
// passive reply's address is ignored: data connections always go to the
// control connection's peer. The password is never put into an error text.
//
// A Client is used by one thread, one command at a time; while a stream from
// Retr is open, other commands fail with EBUSY.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "stg/ftp/listing.h"

namespace zendry::ftp {

struct Options {
  // How long a connect, read or write may wait without a byte moving.
  std::chrono::milliseconds Timeout = std::chrono::minutes(1);
  // Active mode: the server connects to this side's address of the control
  // connection for each transfer; only a connection from the server's own
  // address is taken.
  bool Active = false;
};

// An unexpected reply of the server. Text: "<COMMAND> <path>: <code> <message>".
class ReplyError final : public ErrorObject {
 public:
  ReplyError(int code, std::string text, std::string verb = "")
      : code_(code), text_(std::move(text)), verb_(std::move(verb)) {}
  std::string Text() const override { return text_; }
  int ReplyCode() const { return code_; }
  // The command that drew the reply ("RNTO"), or "" when not a command.
  const std::string& Verb() const { return verb_; }

 private:
  const int code_;
  const std::string text_;
  const std::string verb_;
};

// The FTP reply code an error carries (also through a chain), 0 for none.
int ReplyCodeOf(const Error& err);
// The command whose reply an error carries (also through a chain), "" for
// none.
std::string ReplyVerbOf(const Error& err);

class Control;

class Client {
 public:
  struct DialResult;
  // Connects to "host:port" and reads the greeting: a connection that is not
  // logged in yet, or the connection error / the refusing reply.
  static DialResult Dial(std::string_view address, Options opts = {});
  ~Client();  // drops the connection without a word to the server

  // USER, PASS when asked for, TYPE I; then reads the server's features.
  // The error of the first step that failed.
  Error Login(std::string_view user, std::string_view password);

  struct ListResult {
    std::vector<ListEntry> entries;
    std::vector<std::string> unreadable;  // lines that could not be read, as received
    std::string cut;  // the data after its last line end (see Listing::cut)
    Error err;
  };
  // The entries of the folder `path`, in the server's order, and the lines
  // that could not be read. The listing is incomplete when there are any,
  // or when `cut` is not empty: the data stopped inside a line, even though
  // the server confirmed the transfer. A refusal is a ReplyError (550 and
  // the like); a listing above 64 MiB an error.
  ListResult List(std::string_view path);

  struct NameListResult {
    std::vector<std::string> names;
    Error err;
  };
  // NLST, from inside `path` (the current folder changes): the bare names
  // of the folder's items, in the server's order. Data that does not end
  // with a line end is an error (the last name may be cut short).
  NameListResult NameList(std::string_view path);

  struct TimeResult {
    int64_t editTime = 0;  // an EditTime (100 ns units since 1970-01-01 UTC)
    Error err;
  };
  // MDTM: the modification time of the file `path`, or the refusal.
  TimeResult ModTime(std::string_view path);

  struct RetrResult {
    std::unique_ptr<io::ReadCloser> stream;  // set exactly when err is none
    Error err;
  };
  // Starts retrieving `path`, from byte `offset` on when it is above 0
  // (REST; a refusal is a ReplyError of REST). The stream yields the file's
  // bytes and ends with io::ErrEOF only once the server has confirmed the
  // whole transfer; a lost connection or a failing reply is an error
  // instead. Close ends the transfer early. The stream must be closed before
  // the next command.
  RetrResult Retr(std::string_view path, int64_t offset = 0);

  // Stores what `r` yields under `path`, replacing an existing file. When
  // reading `r` fails, the data connection is reset (the server sees a broken
  // transfer, not a complete file) and the read error is returned. A
  // transfer that fails half way may leave the bytes received so far under
  // `path`: callers that must not show a half file store under a temporary
  // name and rename it. With `offset` above 0 the bytes of `r` go to the
  // file from that byte on (REST before STOR), keeping the bytes before it:
  // an upload that broke continues where the server's copy ends. `began`,
  // when given, is set once the server accepted the transfer (its
  // preliminary reply): from then on it has opened the file.
  Error Stor(std::string_view path, io::Reader& r, int64_t offset = 0, bool* began = nullptr);

  // MKD: success, or the server's refusal (also when the folder exists).
  Error MakeDir(std::string_view path);
  // CWD: success exactly when `path` is a folder the server lets us enter.
  Error ChangeDir(std::string_view path);
  // RNFR `from`, RNTO `to`: success, or the refusal of either (a
  // ReplyError). Whether `to` is replaced is the server's choice.
  Error Rename(std::string_view from, std::string_view to);
  // DELE: success, or the server's refusal (also when the file is missing).
  Error Delete(std::string_view path);
  // RMD: success, or the server's refusal (also when the folder is not empty).
  Error RemoveDir(std::string_view path);
  struct SizeResult {
    int64_t size = 0;
    Error err;
  };
  // SIZE: the size of the file `path` in bytes, or the refusal (a
  // ReplyError: 550 when it is missing or not a file, 5xx when the server
  // does not know the command).
  SizeResult Size(std::string_view path);
  // REIN (many servers refuse it; callers ignore the result).
  Error Logout();
  // QUIT, then closes the connection (also when QUIT fails). The error of
  // sending QUIT or reading its reply.
  Error Quit();

  // True when listings are read from MLSD.
  bool UsesMlsd() const;
  // True when the server named `feature` ("SIZE", "MDTM", "REST" for REST
  // STREAM; upper case, the first word of its line) in its answer to FEAT at
  // login.
  bool Offers(std::string_view feature) const;

  // True once the control connection is lost or out of step (the server
  // closed it or answered 421, it was reset, a time-out, a reply that could
  // not be read, Quit): every later command fails at once, and only a new
  // connection goes on.
  bool Broken() const;

 private:
  explicit Client(std::shared_ptr<Control> ctl);
  Error readFeatures();
  std::shared_ptr<Control> ctl_;
};

struct Client::DialResult {
  std::unique_ptr<Client> client;  // set exactly when err is none
  Error err;
};

}  // namespace zendry::ftp
