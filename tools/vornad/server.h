// The HTTP front of vornad: the upload host ("/" form uploads, "/mkblk/",
// "/bput/", "/mkfile/") and the resource-management host ("/stat/",
// "/delete/", "/move/", "/copy/", "/batch") on one listening socket. Every
// reply carries "X-Reqid" and "X-Log"; errors are JSON {"error": "..."} with
// the content type "application/json".
//
// With a certificate and key the same API is served over TLS. The request
// log names the connection each request came on, so tests can see how many
// connections a client opened, and how many requests were under way when it
// ended ("busy=N", itself included), so they can see how many a client sent
// at once.
//
// Run blocks the calling thread until Stop is called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "vornad/auth.h"
#include "vornad/blocks.h"
#include "vornad/faults.h"
#include "vornad/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace zendry::vornad {

struct ServerOptions {
  std::string listen = "127.0.0.1";
  int port = 0;          // 0: any free port
  std::string up_host;   // base URL returned as "host"; empty: from the request
  bool quiet = false;    // no request log on stderr
  // PEM files of the server's certificate (chain) and private key: both set,
  // the server speaks HTTPS only.
  std::string tls_cert;
  std::string tls_key;
  // Seconds a block of a resumable upload stays when not used.
  int64_t block_lifetime = kBlockLifetime;
  Faults faults;
};

class Server {
 public:
  Server(const Keyring& keys, Store& store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; `*port` receives the port bound.
  // Fails when the certificate or key cannot be loaded.
  [[nodiscard]] Error Bind(int* port);
  // Serves until Stop. Returns an error when serving could not start.
  [[nodiscard]] Error Run();
  void Stop();

 private:
  struct Call;
  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  void Route(Call& c);
  void FormUpload(Call& c);
  void Mkblk(Call& c, const std::string& size);
  void Bput(Call& c, const std::string& ctx, const std::string& offset);
  void ReplyBlock(Call& c, const BlkputReply& rep);
  void Mkfile(Call& c, const std::string& path);
  void Manage(Call& c, const std::string& path);
  Verdict UpToken(Call& c, UpPolicy* policy);

  const Keyring& keys_;
  Store& store_;
  Blocks blocks_;
  const ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bputs_{0};
  std::atomic<uint64_t> busy_{0};  // requests being handled
  // Connections accepted so far; each request's log line names the one it
  // came on ("conn=N", numbered from 1 in the order of acceptance).
  std::atomic<uint64_t> accepted_{0};
  int port_ = 0;
};

}  // namespace zendry::vornad
