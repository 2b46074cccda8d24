/*
 * Implements NetConn, Listener, Listen and Dial on POSIX sockets. Every socket is opened
 * non-blocking and close-on-exec, so each operation first tries the call directly and, only on
 * EAGAIN, waits with poll for at most the connection's time-out before trying again. Dial resolves
 * the host, hands each address in turn to connectOne until one connects, and wraps the descriptor
 * in a PosixConn. Listen binds a free port, and PosixListener::Accept turns the server's incoming
 * connection into a PosixConn with the same time-out. Descriptors are held by Fd, so the early
 * returns shown close what was opened.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "stg/ftp/netconn.h"

namespace zendry::ftp {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one socket descriptor.
class Fd {
 public:
  // Holds -1 when empty. reset closes the old descriptor before taking the new one; release hands
  // the descriptor on without closing it, as when a PosixConn or PosixListener takes ownership.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the time-out passes: 0 when
// ready, ETIMEDOUT, or the poll error.
int waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed up front, so a poll cut short by a signal resumes with only the time
  // left, not a whole new time-out.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // duration_cast truncates: with 0.7 ms left this gives 0, and the wait ends as ETIMEDOUT
    // instead of polling with a zero time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    // poll takes an int of milliseconds, so one poll waits at most 1<<30 ms; a longer time-out
    // simply loops again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Formats only the address, without the port. Any family other than AF_INET6 is read as IPv4, and
// the zeroed buffer gives "" if inet_ntop fails.
std::string numericHost(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
  }
  return buf;
}

// The numeric address of this side of the socket `fd`; "" when unknown.
std::string localHostOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return numericHost(sa);
}

// Reads and writes loop on the non-blocking socket: try the call, and on EAGAIN wait for
// readiness, ending with ETIMEDOUT when a wait passes timeout_ with no progress.
class PosixConn final : public NetConn {
 public:
  PosixConn(int fd, std::string peer, std::string name, std::chrono::milliseconds timeout)
      : fd_(fd), peer_(std::move(peer)), local_(localHostOf(fd)), name_(std::move(name)), timeout_(timeout) {}

  // time_point::max() means no deadline, which leaves only the idle time-out.
  io::ReadResult Read(char* buf, size_t len) override { return ReadBefore(buf, len, Clock::time_point::max()); }

  io::ReadResult ReadBefore(char* buf, size_t len, Clock::time_point deadline) override {
    if (fd_.get() < 0) return {0, Error::Sys(EBADF, "read " + name_)};
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, io::ErrEOF};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Error::Errno("read " + name_)};
      // Each wait gets the full idle time-out again, because any byte received starts it over; a
      // deadline cuts it short. Example: with timeout_ 30 s and the deadline 4.2 s away the wait
      // is 4200 ms; ceil turns 0.3 ms left into 1 ms rather than 0.
      auto wait = timeout_;
      if (deadline != Clock::time_point::max()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      }
      // A deadline that has already passed fails at once without polling.
      if (int code = wait.count() <= 0 ? ETIMEDOUT : waitFor(fd_.get(), POLLIN, wait)) {
        return {0, Error::Sys(code, "read " + name_)};
      }
    }
  }

  Error Write(std::string_view data) override {
    if (fd_.get() < 0) return Error::Sys(EBADF, "write " + name_);
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::Errno("write " + name_);
      // Reached on EAGAIN, and also when send returned 0 for non-empty data; both wait until the
      // socket can take more.
      if (int code = waitFor(fd_.get(), POLLOUT, timeout_)) {
        return Error::Sys(code, "write " + name_);
      }
    }
    return {};
  }

  void Abort() override {
    if (fd_.get() < 0) return;
    // Linger on with a zero time makes the close drop unsent data and send a reset. fd_ is then
    // -1, so later Read and Write return EBADF.
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

  std::string PeerHost() const override { return peer_; }
  std::string LocalHost() const override { return local_; }

 private:
  Fd fd_;
  const std::string peer_;  // numeric address of the peer
  const std::string local_;  // numeric address of this side
  const std::string name_;  // "host:port" for error texts
  const std::chrono::milliseconds timeout_;
};

class PosixListener final : public Listener {
 public:
  PosixListener(int fd, int port, std::chrono::milliseconds timeout) : fd_(fd), port_(port), timeout_(timeout) {}

  int Port() const override { return port_; }

  DialResult Accept(std::string_view peerHost) override {
    const std::string name = "data connection on port " + std::to_string(port_);
    // One deadline covers the whole call, so rejected connections from other hosts do not restart
    // the time-out.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      // accept4 gives the new socket the same non-blocking, close-on-exec flags that Dial's
      // sockets get.
      Fd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() >= 0) {
        // Compared as text with peerHost, so both must be in the same numeric form. A mismatching
        // connection is closed when conn goes out of scope at the continue.
        const std::string peer = numericHost(sa);
        // Anyone may connect to a listening port: only the server's own
        // connection carries the file.
        if (peer != peerHost) continue;
        return {std::make_unique<PosixConn>(conn.release(), peer, name, timeout_), {}};
      }
      // ECONNABORTED is a connection that went away before it was accepted; the listener keeps
      // waiting for another.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {nullptr, Error::Errno("accept " + name)};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (int code = left.count() <= 0 ? ETIMEDOUT : waitFor(fd_.get(), POLLIN, left)) {
        return {nullptr, Error::Sys(code, "accept " + name + ": the server did not connect")};
      }
    }
  }

 private:
  Fd fd_;
  const int port_;
  const std::chrono::milliseconds timeout_;
};

// One connection attempt to one resolved address.
Error connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, Fd* out) {
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (fd.get() < 0) return Error::Errno();
  // On a non-blocking socket connect usually fails with EINPROGRESS, and the result comes later;
  // EINTR is treated the same way.
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Error::Errno();
    // Writable means the attempt has finished, whether it succeeded or not; SO_ERROR tells which.
    if (int code = waitFor(fd.get(), POLLOUT, timeout)) return Error::Sys(code);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return Error::Errno();
    if (soerr != 0) return Error::Sys(soerr);
  }
  // Only a connected socket reaches out; on every failure path the local Fd closes it.
  out->reset(fd.release());
  return {};
}

}  // namespace

ListenResult Listen(std::string_view host, std::chrono::milliseconds timeout) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  const std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  // The text is tried as IPv4 first, then as IPv6. The port stays 0 from the zero initialisation,
  // so bind picks a free port.
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    sa.ss_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    sa.ss_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return {nullptr, Error::Sys(EINVAL, "listen: not a numeric address: " + h)};
  }
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {nullptr, Error::Errno("listen on " + h)};
  // The backlog is 4. getsockname reads back into sa the port that the system chose.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {nullptr, Error::Errno("listen on " + h)};
  }
  // The port is in network byte order in both address forms.
  const int port = ntohs(sa.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return {std::make_unique<PosixListener>(fd.release(), port, timeout), {}};
}

DialResult Dial(std::string_view host, std::string_view port, std::chrono::milliseconds timeout) {
  const std::string name = std::string(host) + ":" + std::string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host), p(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0) {
    return {nullptr, Error::New("dial " + name + ": " + ::gai_strerror(rc))};
  }
  // This is the error when getaddrinfo returns no addresses. Otherwise each attempt overwrites it,
  // so the last address's failure is the one reported.
  Error last = Error::Sys(EHOSTUNREACH);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd;
    last = connectOne(ai, timeout, &fd);
    if (last) continue;
    sockaddr_storage sa{};
    // The address is copied out before freeaddrinfo frees the list that ai points into.
    std::memcpy(&sa, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof sa));
    ::freeaddrinfo(res);
    return {std::make_unique<PosixConn>(fd.release(), numericHost(sa), name, timeout), {}};
  }
  ::freeaddrinfo(res);
  // Only the code of the last failure is kept, and the text names just host and port. A code of 0
  // becomes EHOSTUNREACH.
  return {nullptr, Error::Sys(last.Code() ? last.Code() : EHOSTUNREACH, "dial " + name)};
}

}  // namespace zendry::ftp
