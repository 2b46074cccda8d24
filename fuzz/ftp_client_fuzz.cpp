// The FTP client's reply reader and the FTP storage's folder walk, talking
// to a scripted server. The input is split into byte strings
// (FuzzedDataProvider): the first is everything the server says on the
// control connection, each further one the bytes of the next data
// connection. The connections are in memory (this file's ftp::Dial stands in
// for the socket one), so the whole conversation runs without a network:
// greeting, login, feature list, passive mode, listings, a retrieve.
//
// What must hold:
// - every command the client sends is one line: no CR, LF or NUL inside,
//   "\r\n" at its end, and the password is sent only with PASS (or where a
//   path the server listed happens to spell it);
// - no listed key is empty, starts with "/", holds NUL, CR or LF, or has an
//   empty, "." or ".." element: nothing a server says reaches outside the
//   root;
// - a retrieve stream ends (data, then EOF or an error) and closes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "stg/ftp/client.h"
#include "stg/ftp/ftp.h"
#include "stg/ftp/netconn.h"

namespace zendry::ftp {
namespace {

constexpr std::string_view kPassword = "s3cret-pw";

struct Script {
  std::string control;
  std::vector<std::string> data;
  size_t dialed = 0;  // connections made so far (the control one first)
  size_t steps = 0;   // reads served, to vary their sizes
};
Script* script = nullptr;

class ScriptedConn final : public NetConn {
 public:
  ScriptedConn(std::string bytes, bool control) : bytes_(std::move(bytes)), control_(control) {}

  io::ReadResult Read(char* buf, size_t len) override {
    if (aborted_) return {0, Error::Sys(ECONNRESET)};
    if (pos_ == bytes_.size()) return {0, io::ErrEOF};
    // Short reads of varying size, as a network gives them.
    const size_t chunk = 1 + (script->steps++ * 7919) % 97;
    const size_t n = std::min({len, chunk, bytes_.size() - pos_});
    bytes_.copy(buf, n, pos_);
    pos_ += n;
    return {n, {}};
  }

  // The script's bytes are all there at once: no deadline is ever reached.
  io::ReadResult ReadBefore(char* buf, size_t len,
                            std::chrono::steady_clock::time_point /*deadline*/) override {
    return Read(buf, len);
  }

  Error Write(std::string_view data) override {
    if (aborted_) return Error::Sys(EPIPE);
    if (!control_) return {};
    FUZZ_CHECK(data.size() >= 2 && data.ends_with("\r\n"));
    const std::string_view line = data.substr(0, data.size() - 2);
    FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    // Paths are named by the server's listing, which may spell anything;
    // every other command must keep the password to PASS.
    const std::string_view verb = line.substr(0, line.find(' '));
    const bool namesPath = verb == "RETR" || verb == "STOR" || verb == "MLSD" || verb == "LIST" ||
                           verb == "CWD" || verb == "MKD" || verb == "SIZE" || verb == "MDTM" ||
                           verb == "NLST" || verb == "RNFR" || verb == "RNTO" || verb == "DELE" ||
                           verb == "RMD";
    if (!namesPath && line.find(kPassword) != std::string_view::npos) FUZZ_CHECK(verb == "PASS");
    return {};
  }

  void Abort() override { aborted_ = true; }
  std::string PeerHost() const override { return "127.0.0.1"; }
  std::string LocalHost() const override { return "127.0.0.1"; }

 private:
  std::string bytes_;
  const bool control_;
  size_t pos_ = 0;
  bool aborted_ = false;
};

void CheckKey(const std::string& key) {
  FUZZ_CHECK(!key.empty() && key.front() != '/');
  FUZZ_CHECK(key.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(key.find('/', start), key.size());
    const std::string_view elem = std::string_view(key).substr(start, end - start);
    FUZZ_CHECK(!elem.empty() && elem != "." && elem != "..");
    if (end == key.size()) break;
    start = end + 1;
  }
}

void Drain(io::ReadCloser& stream) {
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    io::ReadResult r = stream.Read(buf, sizeof buf);
    if (r.err) {
      // Bytes read before an error are valid (a download that runs past its
      // listed size fails on the read that crosses it).
      FUZZ_CHECK(r.n <= sizeof buf);
      return;
    }
    FUZZ_CHECK(r.n > 0 && r.n <= sizeof buf);
  }
  FUZZ_CHECK(!"a retrieve stream that never ends");
}

void Run(FuzzedDataProvider& fdp) {
  Script s;
  s.control = fdp.ConsumeRandomLengthString();
  while (fdp.remaining_bytes() > 0 && s.data.size() < 32) s.data.push_back(fdp.ConsumeRandomLengthString());
  script = &s;
  struct Reset {
    ~Reset() { script = nullptr; }
  } reset;

  Client::DialResult dialed = Client::Dial("127.0.0.1:21", Options{std::chrono::seconds(1)});
  if (dialed.err) return;
  if (dialed.client->Login("user", kPassword)) return;
  // A lost connection is not made again here: the script is spent.
  Storage storage(std::move(dialed.client), "/root/", "ftp://127.0.0.1:21/root/", 0, [] {
    return Client::DialResult{nullptr, Error::Sys(ECONNREFUSED)};
  });
  proto::ListResult listed = storage.ListAll();
  for (const auto& e : listed.entries) CheckKey(e->Key);
  if (!listed.err && !listed.entries.empty()) {
    proto::OpenResult opened = storage.Open(listed.entries.front()->Key);
    if (!opened.err) {
      Drain(*opened.stream);
      (void)opened.stream->Close();
    }
  }
  (void)storage.Close();
}

}  // namespace

// The connections of the scripted server.
DialResult Dial(std::string_view host, std::string_view port, std::chrono::milliseconds timeout) {
  FUZZ_CHECK(script != nullptr);
  FUZZ_CHECK(host == "127.0.0.1");
  if (script->dialed++ == 0) return {std::make_unique<ScriptedConn>(script->control, true), {}};
  const size_t i = script->dialed - 2;
  if (i >= script->data.size()) return {nullptr, Error::Sys(ECONNREFUSED, "dial")};
  return {std::make_unique<ScriptedConn>(script->data[i], false), {}};
}

// The scripted sessions are passive: an active-mode listener is never given.
ListenResult Listen(std::string_view /*host*/, std::chrono::milliseconds /*timeout*/) {
  return {nullptr, Error::Sys(ECONNREFUSED, "listen")};
}

}  // namespace zendry::ftp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  zendry::ftp::Run(fdp);
  return 0;
}
