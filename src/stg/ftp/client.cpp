#include "stg/ftp/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "base/errors/errors.h"
#include "stg/ftp/netconn.h"

namespace zendry::ftp {
namespace {

constexpr size_t kMaxLine = 64 * 1024;   // longest reply line we accept
constexpr size_t kMaxMessage = 200;      // reply text kept in an error
constexpr size_t kBuffer = 64 * 1024;    // transfer buffer
constexpr size_t kMaxListing = 64 << 20;  // largest folder listing we take
constexpr int kReplyTimeouts = 2;        // a whole reply may take this many time-outs

using Clock = std::chrono::steady_clock;

struct Reply {
  int code = 0;
  std::string message;  // the first line after the code, control bytes replaced
};

bool preliminary(const Reply& r) { return r.code >= 100 && r.code < 200; }
bool completion(const Reply& r) { return r.code >= 200 && r.code < 300; }

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kMaxMessage)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  return out;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits "host:port" (or "[v6]:port"); the port is 21 when missing.
std::pair<std::string, std::string> splitAddress(std::string_view addr) {
  std::string_view host = addr, port = "21";
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos &&
                                      addr.find(']', colon) == std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

// The port of an EPSV reply: "229 Entering Extended Passive Mode (|||6446|)".
int epsvPort(std::string_view msg) {
  const size_t open = msg.find('('), close = msg.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 5) return -1;
  std::string_view inner = msg.substr(open + 1, close - open - 1);
  const char d = inner[0];
  if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d) return -1;
  std::string_view digits = inner.substr(3, inner.size() - 4);
  if (digits.empty() || digits.size() > 5) return -1;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port < 65536 ? port : -1;
}

// The port of a PASV reply: "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)".
// The address part is ignored on purpose (see the header).
int pasvPort(std::string_view msg) {
  size_t i = msg.find_first_of("0123456789");
  int nums[6];
  for (int k = 0; k < 6; k++) {
    if (i == std::string_view::npos || i >= msg.size() || msg[i] < '0' || msg[i] > '9') return -1;
    int v = 0, len = 0;
    while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9' && len < 4) {
      v = v * 10 + (msg[i++] - '0');
      len++;
    }
    if (v > 255) return -1;
    nums[k] = v;
    if (k < 5) {
      if (i >= msg.size() || msg[i] != ',') return -1;
      i++;
    }
  }
  const int port = nums[4] * 256 + nums[5];
  return port > 0 ? port : -1;
}

}  // namespace

// The control connection and the conversation's state. Shared with an open
// retrieve stream, which finishes the transfer's reply on it.
class Control {
 public:
  Options opts;
  std::unique_ptr<NetConn> conn;
  std::string buf;        // bytes received past the last reply line
  Error broken;           // set once the conversation cannot go on
  bool busy = false;      // a retrieve stream is open
  bool mlsd = false;      // the server lists with MLSD
  std::set<std::string, std::less<>> features;  // named in FEAT, upper case
  bool noEpsv = false;    // the server refused EPSV once: use PASV
  bool noEprt = false;    // the server refused EPRT once: use PORT
  std::string secret;     // the password, kept out of error texts
  std::string user;       // the user name, kept out of them too (unless anonymous)
  Clock::time_point replyDeadline = Clock::time_point::max();  // of the reply being read
  std::string replyWhat;  // its name in an error ("greeting", "reply to FEAT")

  // Error for a command that cannot be sent now.
  Error ready() const {
    if (broken) return broken;
    if (!conn) return Error::Sys(ENOTCONN, "ftp");
    if (busy) return Error::Sys(EBUSY, "ftp: a transfer is still open");
    return {};
  }

  void breakWith(Error err) {
    if (!broken) broken = errors::Info(err, "ftp: connection unusable")->Detail(err);
  }

  Error send(std::string_view verb, std::string_view arg) {
    if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Error::Sys(EINVAL, std::string(verb) + ": path holds a line break or NUL");
    }
    std::string line(verb);
    if (!arg.empty()) {
      line += ' ';
      line += arg;
    }
    line += "\r\n";
    if (broken) return broken;
    if (!conn) return Error::Sys(ENOTCONN, "ftp");
    Error err = conn->Write(line);
    if (err) breakWith(err);
    return err;
  }

  // Starts the clock of one whole reply: its lines must all arrive within
  // kReplyTimeouts time-outs, so that a server that sends a continuation
  // line now and then, never the last, cannot keep a job waiting for ever.
  // `what` names the reply in the error.
  void beginReply(std::string_view what) {
    replyDeadline = Clock::now() + opts.Timeout * kReplyTimeouts;
    replyWhat = what;
  }

  Error readLine(std::string* line) {
    if (broken) return broken;
    if (!conn) return Error::Sys(ENOTCONN, "ftp");
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        line->assign(buf, 0, nl);
        buf.erase(0, nl + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return {};
      }
      if (buf.size() > kMaxLine) return Error::New("ftp: reply line too long");
      char tmp[4096];
      // Whether a time-out of this read is the whole reply's rather than
      // the silence's.
      const bool bounded = replyDeadline - Clock::now() <= opts.Timeout;
      io::ReadResult r = conn->ReadBefore(tmp, sizeof tmp, replyDeadline);
      if (r.err == io::ErrEOF) return Error::Sys(ECONNRESET, "ftp: server closed the connection");
      if (r.err.Code() == ETIMEDOUT && bounded) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout * kReplyTimeouts);
        return Error::Sys(ETIMEDOUT, "ftp: the server's " + replyWhat + " did not end within " +
                                         std::to_string(secs.count()) + " s");
      }
      if (r.err) return r.err;
      buf.append(tmp, r.n);
    }
  }

  // One reply, multi-line replies read to their last line, within the
  // bound of beginReply.
  std::pair<Reply, Error> readReply(std::string_view what = "reply") {
    beginReply(what);
    Reply reply;
    std::string line;
    Error err = readLine(&line);
    auto code = [](const std::string& l) {
      if (l.size() < 3) return -1;
      for (int i = 0; i < 3; i++) {
        if (l[i] < '0' || l[i] > '9') return -1;
      }
      return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    };
    if (!err && (code(line) < 100 || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))) {
      err = Error::New("ftp: malformed reply");
    }
    if (err) {
      breakWith(err);
      return {reply, err};
    }
    reply.code = code(line);
    reply.message = printable(line.size() > 4 ? std::string_view(line).substr(4) : "");
    // 421: the server closes the connection (it may say so in answer to
    // any command).
    if (reply.code == 421) breakWith(Error::Sys(ECONNRESET, "ftp: 421 " + reply.message));
    if (line.size() > 3 && line[3] == '-') {
      const std::string end = line.substr(0, 3) + " ";
      do {
        if ((err = readLine(&line))) {
          breakWith(err);
          return {reply, err};
        }
      } while (line.compare(0, 4, end) != 0);
    }
    return {reply, {}};
  }

  std::pair<Reply, Error> command(std::string_view verb, std::string_view arg) {
    if (Error err = send(verb, arg)) return {{}, err};
    return readReply("reply to " + std::string(verb));
  }

  // The error for an unexpected reply to `verb` on `path`.
  Error replyError(std::string_view verb, std::string_view path, const Reply& r) const {
    std::string msg = r.message;
    for (const std::string& hide : {secret, user}) {
      if (hide.empty() || hide == "anonymous") continue;
      for (size_t at; (at = msg.find(hide)) != std::string::npos;) msg.replace(at, hide.size(), "***");
    }
    std::string text(verb);
    if (!path.empty()) text += " " + std::string(path);
    text += ": " + std::to_string(r.code) + " " + msg;
    return Error(std::make_shared<ReplyError>(r.code, std::move(text), std::string(verb)));
  }

  // The reply that ends a transfer: success for 2xx.
  Error finalReply(std::string_view verb, std::string_view path) {
    auto [reply, err] = readReply("final reply to " + std::string(verb));
    if (err) return err;
    return completion(reply) ? Error() : replyError(verb, path, reply);
  }

  // A data connection on its way: dialled already (passive), or a listener
  // the server connects to once the transfer's command is sent (active).
  struct DataPath {
    std::unique_ptr<NetConn> conn;
    std::unique_ptr<Listener> listener;
    Error err;
  };

  DataPath openData() {
    if (opts.Active) return openActive();
    int port = -1;
    if (!noEpsv) {
      auto [reply, err] = command("EPSV", "");
      if (err) return {nullptr, nullptr, err};
      if (reply.code == 229) {
        port = epsvPort(reply.message);
        if (port < 0) return {nullptr, nullptr, Error::New("ftp: unreadable EPSV reply")};
      } else {
        noEpsv = true;
      }
    }
    if (port < 0) {
      auto [reply, err] = command("PASV", "");
      if (err) return {nullptr, nullptr, err};
      if (reply.code != 227) return {nullptr, nullptr, replyError("PASV", "", reply)};
      port = pasvPort(reply.message);
      if (port < 0) return {nullptr, nullptr, Error::New("ftp: unreadable PASV reply")};
    }
    ftp::DialResult d = Dial(conn->PeerHost(), std::to_string(port), opts.Timeout);
    return {std::move(d.conn), nullptr, d.err};
  }

  // Listens on this side's address of the control connection and tells the
  // server where: EPRT, or PORT for IPv4 when the server knows no EPRT.
  DataPath openActive() {
    const std::string host = conn->LocalHost();
    ListenResult l = Listen(host, opts.Timeout);
    if (l.err) return {nullptr, nullptr, l.err};
    const std::string port = std::to_string(l.listener->Port());
    const bool v6 = host.find(':') != std::string::npos;
    if (!noEprt) {
      auto [reply, err] = command("EPRT", std::string(v6 ? "|2|" : "|1|") + host + "|" + port + "|");
      if (err) return {nullptr, nullptr, err};
      if (completion(reply)) return {nullptr, std::move(l.listener), {}};
      if (v6) return {nullptr, nullptr, replyError("EPRT", "", reply)};
      noEprt = true;
    }
    std::string arg = host;
    std::replace(arg.begin(), arg.end(), '.', ',');
    const int p = l.listener->Port();
    arg += "," + std::to_string(p / 256) + "," + std::to_string(p % 256);
    auto [reply, err] = command("PORT", arg);
    if (err) return {nullptr, nullptr, err};
    if (!completion(reply)) return {nullptr, nullptr, replyError("PORT", "", reply)};
    return {nullptr, std::move(l.listener), {}};
  }

  // A data connection with `verb path` started on it: the server's
  // preliminary reply has been read. `done` is set when the server already
  // sent the completion reply.
  // With `offset` > 0 the transfer starts there (REST, right before the
  // command).
  DialResult startTransfer(std::string_view verb, std::string_view path, bool* done, int64_t offset = 0) {
    DataPath data = openData();
    if (data.err) return {nullptr, data.err};
    if (offset > 0) {
      auto [rest, rerr] = command("REST", std::to_string(offset));
      if (rerr) return {nullptr, rerr};
      if (rest.code != 350) return {nullptr, replyError("REST", std::to_string(offset), rest)};
    }
    auto [reply, err] = command(verb, path);
    if (err) return {nullptr, err};
    if (!preliminary(reply) && !completion(reply)) return {nullptr, replyError(verb, path, reply)};
    *done = completion(reply);
    if (data.listener) {
      DialResult in = data.listener->Accept(conn->PeerHost());
      if (in.err) {
        // The server could not reach us: its reply says so (425) after
        // the abort.
        if (!*done) abortTransfer();
        return {nullptr, errors::Info(in.err, "ftp: active mode:", verb, "data connection failed")->Detail(in.err)};
      }
      data.conn = std::move(in.conn);
    }
    return {std::move(data.conn), {}};
  }

  // Ends a transfer that we cut short (the data connection already reset).
  // Servers differ in what they answer, and when: some say nothing until
  // asked, some answer ABOR with 225 or 226, some with 200, some send the
  // transfer's 426 first. So ABOR is followed by PWD, whose 257 no other
  // command here can draw, and every reply before that 257 is dropped.
  void abortTransfer() {
    if (send("ABOR", "") || send("PWD", "")) return;
    for (int i = 0; i < 5; i++) {
      auto [reply, err] = readReply("reply to ABOR");
      if (err || reply.code == 257) return;
    }
    breakWith(Error::New("ftp: no reply to PWD after ABOR"));
  }

  // After a data connection failed with `err`: a time-out means the server
  // is gone, so the control connection is given up as well; otherwise the
  // transfer's reply is read and dropped.
  void afterDataError(const Error& err, std::string_view verb, std::string_view path) {
    if (err.Code() == ETIMEDOUT) {
      breakWith(err);
    } else {
      (void)finalReply(verb, path);
    }
  }
};

namespace {

class RetrStream final : public io::ReadCloser {
 public:
  RetrStream(std::shared_ptr<Control> ctl, std::unique_ptr<NetConn> data, std::string path, bool confirmed)
      : ctl_(std::move(ctl)), data_(std::move(data)), path_(std::move(path)), confirmed_(confirmed) {
    ctl_->busy = true;
  }
  ~RetrStream() override { (void)Close(); }

  io::ReadResult Read(char* buf, size_t len) override {
    if (finished_) return {0, result_};
    return take(data_->Read(buf, len));
  }

  Error Close() override {
    if (finished_) return {};
    // Ending early: reset the data connection and bring the conversation
    // back in step. Some servers get lost when a transfer is aborted before
    // they have taken up its data connection, so wait for the first bytes
    // (the sign that they have) before cutting it.
    if (!started_) {
      char first[4096];
      take(data_->Read(first, sizeof first));
      if (finished_) return {};
    }
    data_->Abort();
    data_.reset();
    ctl_->abortTransfer();
    finish(Error::New("ftp: transfer closed"));
    return {};
  }

 private:
  // Takes the result of one read of the data connection: bytes, or the end
  // of the transfer (confirmed by the server's reply), or its failure.
  io::ReadResult take(io::ReadResult r) {
    if (r.n > 0) {
      started_ = true;
      return {r.n, {}};
    }
    if (r.err == io::ErrEOF) {
      data_.reset();
      finish(confirmed_ ? Error() : ctl_->finalReply("RETR", path_));
      return {0, result_};
    }
    data_->Abort();
    data_.reset();
    ctl_->afterDataError(r.err, "RETR", path_);
    finish(r.err);
    return {0, result_};
  }

  void finish(Error err) {
    finished_ = true;
    result_ = err ? err : io::ErrEOF;
    ctl_->busy = false;
  }

  std::shared_ptr<Control> ctl_;
  std::unique_ptr<NetConn> data_;
  const std::string path_;
  const bool confirmed_;  // the completion reply came with the preliminary one
  bool finished_ = false;
  bool started_ = false;  // bytes have arrived
  Error result_;          // what Read returns once finished
};

}  // namespace

namespace {

const ReplyError* replyOf(const Error& err) {
  const ReplyError* r = err.As<ReplyError>();
  if (!r) {
    if (const auto* info = err.As<errors::ErrorInfo>()) r = info->Err.As<ReplyError>();
  }
  return r;
}

}  // namespace

int ReplyCodeOf(const Error& err) {
  const ReplyError* r = replyOf(err);
  return r ? r->ReplyCode() : 0;
}

std::string ReplyVerbOf(const Error& err) {
  const ReplyError* r = replyOf(err);
  return r ? r->Verb() : "";
}

Client::Client(std::shared_ptr<Control> ctl) : ctl_(std::move(ctl)) {}
Client::~Client() = default;

Client::DialResult Client::Dial(std::string_view address, Options opts) {
  auto [host, port] = splitAddress(address);
  ftp::DialResult d = ftp::Dial(host, port, opts.Timeout);
  if (d.err) return {nullptr, d.err};
  auto ctl = std::make_shared<Control>();
  ctl->opts = opts;
  ctl->conn = std::move(d.conn);
  // "120 ready in a few minutes" may come before the 220, but the wait as
  // a whole is bounded like one reply.
  const auto until = Clock::now() + opts.Timeout * kReplyTimeouts;
  for (;;) {
    auto [reply, err] = ctl->readReply("greeting");
    if (err) return {nullptr, err};
    if (reply.code == 120 && Clock::now() < until) continue;
    if (reply.code != 220) return {nullptr, ctl->replyError("connect", address, reply)};
    break;
  }
  return {std::unique_ptr<Client>(new Client(std::move(ctl))), {}};
}

Error Client::Login(std::string_view user, std::string_view password) {
  if (Error err = ctl_->ready()) return err;
  ctl_->secret = std::string(password);
  ctl_->user = std::string(user);
  auto [reply, err] = ctl_->command("USER", user);
  if (err) return err;
  if (reply.code == 331) {
    if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Error::Sys(EINVAL, "PASS: password holds a line break or NUL");
    }
    std::tie(reply, err) = ctl_->command("PASS", password);
    if (err) return err;
    if (!completion(reply)) return ctl_->replyError("PASS", "", reply);
  } else if (!completion(reply)) {
    return ctl_->replyError("USER", "", reply);
  }
  std::tie(reply, err) = ctl_->command("TYPE", "I");
  if (err) return err;
  if (!completion(reply)) return ctl_->replyError("TYPE I", "", reply);
  return readFeatures();
}

Error Client::readFeatures() {
  if (Error err = ctl_->send("FEAT", "")) return err;
  // FEAT's feature lines are read here rather than by readReply, which keeps
  // only the first line.
  ctl_->beginReply("reply to FEAT");
  std::string line;
  bool utf8 = false;
  if (Error err = ctl_->readLine(&line)) {
    ctl_->breakWith(err);
    return err;
  }
  if (line.rfind("211-", 0) == 0) {
    for (;;) {
      if (Error err = ctl_->readLine(&line)) {
        ctl_->breakWith(err);
        return err;
      }
      if (line.rfind("211 ", 0) == 0) break;
      std::string feat;
      for (char c : line) {
        if (c != ' ') feat.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        else if (!feat.empty()) break;
      }
      if (!feat.empty()) ctl_->features.insert(feat);
      if (feat == "MLST" || feat == "MLSD") ctl_->mlsd = true;
      if (feat == "UTF8") utf8 = true;
    }
  } else if (line.size() >= 4 && line[3] == '-') {
    // Another multi-line reply (a refusal): skip to its last line.
    const std::string end = line.substr(0, 3) + " ";
    do {
      if (Error err = ctl_->readLine(&line)) {
        ctl_->breakWith(err);
        return err;
      }
    } while (line.compare(0, 4, end) != 0);
  }
  if (utf8) {
    auto [reply, err] = ctl_->command("OPTS", "UTF8 ON");
    if (err) return err;
  }
  return {};
}

namespace {

// Runs `verb path` and gathers what its data connection carries, up to
// kMaxListing bytes.
Error fetch(Control& ctl, std::string_view verb, std::string_view path, std::string* body) {
  bool done = false;
  ftp::DialResult data = ctl.startTransfer(verb, path, &done);
  if (data.err) return data.err;
  char buf[16 * 1024];
  for (;;) {
    io::ReadResult r = data.conn->Read(buf, sizeof buf);
    body->append(buf, r.n);
    if (r.err == io::ErrEOF) break;
    if (!r.err && body->size() > kMaxListing) {
      r.err = Error::New(std::string(verb) + " " + std::string(path) + ": listing larger than " +
                         std::to_string(kMaxListing) + " bytes");
      data.conn->Abort();
      ctl.abortTransfer();
      return r.err;
    }
    if (r.err) {
      data.conn->Abort();
      ctl.afterDataError(r.err, verb, path);
      return r.err;
    }
  }
  data.conn.reset();
  return done ? Error() : ctl.finalReply(verb, path);
}

}  // namespace

Client::ListResult Client::List(std::string_view path) {
  if (Error err = ctl_->ready()) return {{}, {}, {}, err};
  std::string body;
  if (Error err = fetch(*ctl_, ctl_->mlsd ? "MLSD" : "LIST", path, &body)) return {{}, {}, {}, err};
  Listing l = ParseListing(body, ctl_->mlsd, nowNanos());
  return {std::move(l.entries), std::move(l.unreadable), std::move(l.cut), {}};
}

Client::NameListResult Client::NameList(std::string_view path) {
  if (Error err = ctl_->ready()) return {{}, err};
  // From inside the folder: some servers put the argument in front of each
  // name they return, none does for the current folder.
  if (Error err = ChangeDir(path)) return {{}, err};
  std::string body;
  if (Error err = fetch(*ctl_, "NLST", "", &body)) return {{}, err};
  if (!body.empty() && body.back() != '\n') {
    return {{}, Error::New("NLST " + std::string(path) + ": the name list ended inside a line")};
  }
  NameListResult out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.names.emplace_back(line);
  }
  return out;
}

Client::TimeResult Client::ModTime(std::string_view path) {
  if (Error err = ctl_->ready()) return {0, err};
  auto [reply, err] = ctl_->command("MDTM", path);
  if (err) return {0, err};
  ListEntry e;
  // The reply's time has the form of an MLSD "modify" fact.
  if (reply.code != 213 || ParseMlsdLine("type=file;modify=" + reply.message + "; x", &e) != LineKind::Entry ||
      e.EditTime == 0) {
    return {0, ctl_->replyError("MDTM", path, reply)};
  }
  return {e.EditTime, {}};
}

Client::RetrResult Client::Retr(std::string_view path, int64_t offset) {
  if (Error err = ctl_->ready()) return {nullptr, err};
  bool done = false;
  ftp::DialResult data = ctl_->startTransfer("RETR", path, &done, offset);
  if (data.err) return {nullptr, data.err};
  return {std::make_unique<RetrStream>(ctl_, std::move(data.conn), std::string(path), done), {}};
}

Error Client::Stor(std::string_view path, io::Reader& r, int64_t offset, bool* began) {
  if (Error err = ctl_->ready()) return err;
  // The first chunk is read before the transfer starts: a source that fails
  // at once leaves nothing behind on the server.
  std::string buf(kBuffer, '\0');
  io::ReadResult res = r.Read(buf.data(), buf.size());
  if (res.err && res.err != io::ErrEOF) return res.err;
  bool done = false;
  ftp::DialResult data = ctl_->startTransfer("STOR", path, &done, offset);
  if (data.err) return data.err;
  if (done) return Error::New("STOR " + std::string(path) + ": server ended the transfer before it began");
  if (began) *began = true;
  for (;;) {
    if (res.n > 0) {
      if (Error werr = data.conn->Write(std::string_view(buf.data(), res.n))) {
        data.conn->Abort();
        if (werr.Code() == ETIMEDOUT) {
          ctl_->breakWith(werr);
          return werr;
        }
        // The server may say why it stopped taking data.
        Error rerr = ctl_->finalReply("STOR", path);
        return rerr ? rerr : werr;
      }
    }
    if (res.err == io::ErrEOF) break;
    if (res.err) {
      data.conn->Abort();
      ctl_->abortTransfer();
      return res.err;
    }
    res = r.Read(buf.data(), buf.size());
  }
  data.conn.reset();
  return ctl_->finalReply("STOR", path);
}

Error Client::MakeDir(std::string_view path) {
  if (Error err = ctl_->ready()) return err;
  auto [reply, err] = ctl_->command("MKD", path);
  if (err) return err;
  return completion(reply) ? Error() : ctl_->replyError("MKD", path, reply);
}

Error Client::ChangeDir(std::string_view path) {
  if (Error err = ctl_->ready()) return err;
  auto [reply, err] = ctl_->command("CWD", path);
  if (err) return err;
  return completion(reply) ? Error() : ctl_->replyError("CWD", path, reply);
}

Error Client::Rename(std::string_view from, std::string_view to) {
  if (Error err = ctl_->ready()) return err;
  // Both paths are checked before the first is sent, so that a refused
  // second one leaves no RNFR waiting on the server.
  if (to.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::Sys(EINVAL, "RNTO: path holds a line break or NUL");
  }
  auto [reply, err] = ctl_->command("RNFR", from);
  if (err) return err;
  if (reply.code != 350) return ctl_->replyError("RNFR", from, reply);
  std::tie(reply, err) = ctl_->command("RNTO", to);
  if (err) return err;
  return completion(reply) ? Error() : ctl_->replyError("RNTO", to, reply);
}

Error Client::Delete(std::string_view path) {
  if (Error err = ctl_->ready()) return err;
  auto [reply, err] = ctl_->command("DELE", path);
  if (err) return err;
  return completion(reply) ? Error() : ctl_->replyError("DELE", path, reply);
}

Error Client::RemoveDir(std::string_view path) {
  if (Error err = ctl_->ready()) return err;
  auto [reply, err] = ctl_->command("RMD", path);
  if (err) return err;
  return completion(reply) ? Error() : ctl_->replyError("RMD", path, reply);
}

Client::SizeResult Client::Size(std::string_view path) {
  if (Error err = ctl_->ready()) return {0, err};
  auto [reply, err] = ctl_->command("SIZE", path);
  if (err) return {0, err};
  if (reply.code != 213) return {0, ctl_->replyError("SIZE", path, reply)};
  int64_t n = 0;
  const std::string& m = reply.message;
  size_t i = 0;
  for (; i < m.size() && m[i] >= '0' && m[i] <= '9' && i < 18; i++) n = n * 10 + (m[i] - '0');
  if (i == 0) return {0, Error::New("SIZE " + std::string(path) + ": unreadable reply")};
  return {n, {}};
}

Error Client::Logout() {
  if (Error err = ctl_->ready()) return err;
  auto [reply, err] = ctl_->command("REIN", "");
  if (err) return err;
  return completion(reply) ? Error() : ctl_->replyError("REIN", "", reply);
}

Error Client::Quit() {
  Error err = ctl_->broken;
  if (!err && !ctl_->conn) err = Error::Sys(ENOTCONN, "ftp");
  if (!err) {
    auto [reply, rerr] = ctl_->command("QUIT", "");
    err = rerr;
  }
  ctl_->conn.reset();
  if (!ctl_->broken) ctl_->broken = Error::Sys(ENOTCONN, "ftp: connection closed");
  return err;
}

bool Client::UsesMlsd() const { return ctl_->mlsd; }

bool Client::Offers(std::string_view feature) const { return ctl_->features.count(feature) > 0; }

bool Client::Broken() const { return static_cast<bool>(ctl_->broken) || !ctl_->conn; }

}  // namespace zendry::ftp
