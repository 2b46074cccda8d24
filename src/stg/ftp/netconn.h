// A TCP connection whose every wait is bounded: the FTP client's control and
// data connections. Connecting, reading and writing each give up with
// ETIMEDOUT when no byte has moved for the connection's time-out, so a dead
// server fails the operation instead of stopping a run for ever.
//
// The interface hides the platform's sockets (netconn_posix.cpp on Linux).
// A NetConn is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::ftp {

class NetConn {
 public:
  virtual ~NetConn() = default;  // closes the connection

  // Up to `len` bytes: n > 0 and no error; n == 0 and io::ErrEOF once the peer
  // has closed its side; or an error with the peer's address in its text
  // (code ETIMEDOUT when nothing arrived within the time-out).
  virtual io::ReadResult Read(char* buf, size_t len) = 0;
  // As Read, but gives up with ETIMEDOUT at `deadline` as well, even while
  // bytes keep arriving now and then: for what must end as a whole.
  virtual io::ReadResult ReadBefore(char* buf, size_t len, std::chrono::steady_clock::time_point deadline) = 0;
  // Sends all of `data` or returns an error (ETIMEDOUT when the peer took no
  // byte within the time-out, EPIPE/ECONNRESET when it went away).
  virtual Error Write(std::string_view data) = 0;
  // Ends the connection at once with a reset, so that the peer sees an error
  // rather than a clean end of data. Later calls fail.
  virtual void Abort() = 0;
  // The peer's numeric address (no port), as used to reach it again.
  virtual std::string PeerHost() const = 0;
  // This side's numeric address (no port): where the peer can reach us.
  virtual std::string LocalHost() const = 0;
};

struct DialResult {
  std::unique_ptr<NetConn> conn;  // set exactly when err is none
  Error err;
};

// A listening socket for one incoming connection (an active-mode data
// connection, which the server opens to us).
class Listener {
 public:
  virtual ~Listener() = default;  // stops listening
  // The port it listens on.
  virtual int Port() const = 0;
  // The first connection that arrives from `peerHost` (numeric, as
  // NetConn::PeerHost gives it); connections from elsewhere are closed at
  // once. ETIMEDOUT when none came within the time-out.
  virtual DialResult Accept(std::string_view peerHost) = 0;
};

struct ListenResult {
  std::unique_ptr<Listener> listener;  // set exactly when err is none
  Error err;
};

// Listens on a free port of the numeric address `host` (IPv4 or IPv6).
ListenResult Listen(std::string_view host, std::chrono::milliseconds timeout);

// Connects to host:port (host by name or numeric, IPv4 or IPv6), trying each
// resolved address in turn. Errors name host and port, never more.
DialResult Dial(std::string_view host, std::string_view port, std::chrono::milliseconds timeout);

}  // namespace zendry::ftp
