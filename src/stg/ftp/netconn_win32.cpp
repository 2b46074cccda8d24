// The FTP client's connections on Windows: Winsock, started once per
// process, non-blocking sockets and select for every bounded wait. Winsock's
// error codes are mapped to the errno values the rest of the system compares
// against, so callers see the same errors as on Linux.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "stg/ftp/netconn.h"

namespace zendry::ftp {
namespace {

using Clock = std::chrono::steady_clock;

// WSAStartup once for the whole process; Winsock stays up until it ends.
int startWinsock() {
  // The static is initialised once, in a thread-safe way, on the first call. Its result, success
  // or failure, is returned to every later caller, so a failed WSAStartup is not tried again.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

// Maps Winsock codes to the errno values that callers compare against. For example, WSAENETRESET
// becomes ECONNRESET and WSAESHUTDOWN becomes EPIPE. Any code not listed becomes EIO.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
    case WSAENETRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAENETDOWN:
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMFILE:
      return EMFILE;
    case WSAEINTR:
      return EINTR;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAENOTSOCK:
      return EBADF;
    default:
      return EIO;
  }
}

// The error's code is the mapped errno, while the text keeps the raw Winsock number, so an EIO
// still shows which Winsock error caused it. An empty context, as connectOne passes, gives
// "Winsock error N" alone.
Error wsaError(int wsa, const std::string& context) {
  const std::string text = context.empty() ? "Winsock error " + std::to_string(wsa)
                                           : context + " (Winsock error " + std::to_string(wsa) + ")";
  return Error::Sys(errnoOf(wsa), text);
}

// Owns one socket.
class Socket {
 public:
  // Holds INVALID_SOCKET when empty. reset closes with closesocket, and release passes the socket
  // on without closing it.
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_;
};

// kConnect waits on the write set and the exception set together, so a connect that fails wakes
// the wait through the exception set.
enum class Ready { kRead, kWrite, kConnect };

// Waits until `s` is ready or the time-out passes: 0 when ready, ETIMEDOUT,
// or the Winsock code of a failed wait. A failed connect shows as ready;
// its code is read with SO_ERROR afterwards.
int waitFor(SOCKET s, Ready what, std::chrono::milliseconds timeout) {
  // The deadline is fixed up front, so an interrupted select resumes with only the time that
  // remains.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (what == Ready::kRead) FD_SET(s, &rd);
    if (what != Ready::kRead) FD_SET(s, &wr);
    if (what == Ready::kConnect) FD_SET(s, &ex);  // where a refused connect shows
    // Capped at 1<<30 ms and split into seconds and microseconds: for example, 2500 ms left
    // becomes tv {2, 500000}.
    const int64_t ms = std::min<int64_t>(left.count(), 1 << 30);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores select's first argument. Readiness in any of the sets counts, so a failed
    // connect shown in ex also returns 0 here.
    const int n = ::select(0, &rd, &wr, &ex, &tv);
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    const int wsa = ::WSAGetLastError();
    // Returns the raw Winsock code, which callers turn into an Error through waitError.
    if (wsa != WSAEINTR) return wsa;
  }
}

// ETIMEDOUT from waitFor is already an errno value; the rest are Winsock's.
Error waitError(int code, const std::string& context) {
  // waitFor's ETIMEDOUT is already an errno value and is passed through unchanged; any other code
  // is mapped by wsaError.
  if (code == ETIMEDOUT) return Error::Sys(ETIMEDOUT, context);
  return wsaError(code, context);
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

// The numeric address of this side of the socket `s`; "" when unknown.
std::string localHostOf(SOCKET s) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return numericHost(sa);
}

// The socket is non-blocking, set by prepare, so each call tries recv or send first and waits with
// select only on WSAEWOULDBLOCK. A wait that passes timeout_ with no progress ends in ETIMEDOUT.
class WinsockConn final : public NetConn {
 public:
  WinsockConn(SOCKET s, std::string peer, std::string name, std::chrono::milliseconds timeout)
      : s_(s), peer_(std::move(peer)), local_(localHostOf(s)), name_(std::move(name)), timeout_(timeout) {}

  io::ReadResult Read(char* buf, size_t len) override { return ReadBefore(buf, len, Clock::time_point::max()); }

  io::ReadResult ReadBefore(char* buf, size_t len, Clock::time_point deadline) override {
    if (!s_.valid()) return {0, Error::Sys(EBADF, "read " + name_)};
    // recv takes an int length, so a request above 1<<30 bytes is cut to 1<<30. The Read contract
    // allows a short read anyway.
    const int want = static_cast<int>(std::min<size_t>(len, 1 << 30));
    for (;;) {
      const int n = ::recv(s_.get(), buf, want, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, io::ErrEOF};
      const int wsa = ::WSAGetLastError();
      if (wsa == WSAEINTR) continue;
      if (wsa != WSAEWOULDBLOCK) return {0, wsaError(wsa, "read " + name_)};
      // The idle time-out, cut short by the deadline of the whole reply.
      auto wait = timeout_;
      if (deadline != Clock::time_point::max()) {
        // Example: with timeout_ 30 s and the deadline 2.5 s away, the wait is 2500 ms. ceil keeps
        // a 0.2 ms remainder as 1 ms rather than 0.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      }
      // A deadline that has already passed fails at once without calling select.
      const int code = wait.count() <= 0 ? ETIMEDOUT : waitFor(s_.get(), Ready::kRead, wait);
      if (code) return {0, waitError(code, "read " + name_)};
    }
  }

  Error Write(std::string_view data) override {
    if (!s_.valid()) return Error::Sys(EBADF, "write " + name_);
    while (!data.empty()) {
      // The same int cap applies here; the loop sends the rest in later rounds.
      const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      const int n = ::send(s_.get(), data.data(), want, 0);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // send returning 0 is treated like a full buffer and waited on, not taken as a failure.
      const int wsa = n < 0 ? ::WSAGetLastError() : WSAEWOULDBLOCK;
      if (wsa == WSAEINTR) continue;
      if (wsa != WSAEWOULDBLOCK) return wsaError(wsa, "write " + name_);
      // Each wait allows the full timeout_ again, because any accepted byte counts as progress.
      if (int code = waitFor(s_.get(), Ready::kWrite, timeout_)) return waitError(code, "write " + name_);
    }
    return {};
  }

  void Abort() override {
    if (!s_.valid()) return;
    // A zero linger makes closesocket reset the connection and drop unsent data. s_ is then
    // invalid, so later calls return EBADF.
    linger l{1, 0};
    ::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    s_.reset();
  }

  std::string PeerHost() const override { return peer_; }
  std::string LocalHost() const override { return local_; }

 private:
  Socket s_;
  const std::string peer_;  // numeric address of the peer
  const std::string local_;  // numeric address of this side
  const std::string name_;  // "host:port" for error texts
  const std::chrono::milliseconds timeout_;
};

// A socket that programs this process starts do not inherit, made
// non-blocking; false (with the Winsock code in `wsa`) when that fails.
bool prepare(SOCKET s, int* wsa) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // FIONBIO set to 1 switches the socket to non-blocking mode. Only the ioctlsocket result decides
  // what prepare returns.
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == 0) return true;
  *wsa = ::WSAGetLastError();
  return false;
}

class WinsockListener final : public Listener {
 public:
  WinsockListener(SOCKET s, int port, std::chrono::milliseconds timeout) : s_(s), port_(port), timeout_(timeout) {}

  int Port() const override { return port_; }

  DialResult Accept(std::string_view peerHost) override {
    const std::string name = "data connection on port " + std::to_string(port_);
    // One deadline covers the whole call, so rejected connections from other hosts do not restart
    // the time-out.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      sockaddr_storage sa{};
      int len = sizeof sa;
      Socket conn(::accept(s_.get(), reinterpret_cast<sockaddr*>(&sa), &len));
      if (conn.valid()) {
        // Compared as text with peerHost, so both must be in the same numeric form. A mismatching
        // socket is closed by conn's destructor at the continue.
        const std::string peer = numericHost(sa);
        // Anyone may connect to a listening port: only the server's own
        // connection carries the file.
        if (peer != peerHost) continue;
        int wsa = 0;
        // The accepted socket is made non-inheritable and non-blocking before it is used. If that
        // fails, conn closes it and Accept ends with the mapped error.
        if (!prepare(conn.get(), &wsa)) return {nullptr, wsaError(wsa, "accept " + name)};
        return {std::make_unique<WinsockConn>(conn.release(), peer, name, timeout_), {}};
      }
      const int wsa = ::WSAGetLastError();
      // WSAECONNRESET is a connection reset before it could be accepted; the listener keeps
      // waiting for another.
      if (wsa == WSAEINTR || wsa == WSAECONNRESET) continue;
      if (wsa != WSAEWOULDBLOCK) return {nullptr, wsaError(wsa, "accept " + name)};
      // The time left is rounded up, so a remainder under 1 ms still gets one short wait instead
      // of failing at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (int code = left.count() <= 0 ? ETIMEDOUT : waitFor(s_.get(), Ready::kRead, left)) {
        return {nullptr, waitError(code, "accept " + name + ": the server did not connect")};
      }
    }
  }

 private:
  Socket s_;
  const int port_;
  const std::chrono::milliseconds timeout_;
};

// One connection attempt to one resolved address.
Error connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, Socket* out) {
  // Winsock's socket() is given no extra flags here, so inheritance and non-blocking mode are set
  // afterwards by prepare.
  Socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!s.valid()) return wsaError(::WSAGetLastError(), "");
  int wsa = 0;
  if (!prepare(s.get(), &wsa)) return wsaError(wsa, "");
  if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int wsa = ::WSAGetLastError();
    // A non-blocking connect reports WSAEWOULDBLOCK while the attempt is still under way; any
    // other code fails this address at once.
    if (wsa != WSAEWOULDBLOCK && wsa != WSAEINPROGRESS) return wsaError(wsa, "");
    // Ready::kConnect lets a refused attempt wake select through the exception set, not wait out
    // the time-out; SO_ERROR then gives its code.
    if (int code = waitFor(s.get(), Ready::kConnect, timeout)) return waitError(code, "");
    int soerr = 0;
    int len = sizeof soerr;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
      return wsaError(::WSAGetLastError(), "");
    }
    // soerr is a Winsock code, so it is mapped like the others.
    if (soerr != 0) return wsaError(soerr, "");
  }
  // Only a connected socket is handed to out; on every failure path the local Socket closes it.
  out->reset(s.release());
  return {};
}

}  // namespace

ListenResult Listen(std::string_view host, std::chrono::milliseconds timeout) {
  const std::string h(host);
  // Winsock must be started before any socket call, so both Listen and Dial check it first; the
  // first of them to run starts it.
  if (int rc = startWinsock(); rc != 0) return {nullptr, wsaError(rc, "listen on " + h + ": WSAStartup")};
  sockaddr_storage sa{};
  int len = 0;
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
  Socket s(::socket(sa.ss_family, SOCK_STREAM, 0));
  if (!s.valid()) return {nullptr, wsaError(::WSAGetLastError(), "listen on " + h)};
  int wsa = 0;
  if (!prepare(s.get(), &wsa)) return {nullptr, wsaError(wsa, "listen on " + h)};
  // The backlog is 4. getsockname writes the chosen port back into sa and updates len.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s.get(), 4) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {nullptr, wsaError(::WSAGetLastError(), "listen on " + h)};
  }
  // The port is in network byte order in both address forms.
  const int port = ntohs(sa.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return {std::make_unique<WinsockListener>(s.release(), port, timeout), {}};
}

DialResult Dial(std::string_view host, std::string_view port, std::chrono::milliseconds timeout) {
  const std::string name = std::string(host) + ":" + std::string(port);
  if (int rc = startWinsock(); rc != 0) return {nullptr, wsaError(rc, "dial " + name + ": WSAStartup")};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host), p(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0) {
    // gai_strerrorA is the narrow-character form, so its text joins the std::string directly.
    return {nullptr, Error::New("dial " + name + ": " + ::gai_strerrorA(rc))};
  }
  // This is the error when getaddrinfo returns no addresses. Otherwise each attempt overwrites it,
  // so the last address's failure is the one reported.
  Error last = Error::Sys(EHOSTUNREACH);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket s;
    last = connectOne(ai, timeout, &s);
    if (last) continue;
    sockaddr_storage sa{};
    // The address is copied out before freeaddrinfo frees the list that ai points into.
    std::memcpy(&sa, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof sa));
    ::freeaddrinfo(res);
    return {std::make_unique<WinsockConn>(s.release(), numericHost(sa), name, timeout), {}};
  }
  ::freeaddrinfo(res);
  // Only the code of the last failure is kept, and the text names just host and port. A code of 0
  // becomes EHOSTUNREACH.
  return {nullptr, Error::Sys(last.Code() ? last.Code() : EHOSTUNREACH, "dial " + name)};
}

}  // namespace zendry::ftp
