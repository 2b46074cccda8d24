// Loopback listeners that misbehave on purpose, for tests of the cloud
// client's time limits: one whose connections never complete and one that
// accepts and never answers. Built on POSIX sockets, so only Linux tests
// include it. Test-only: include it from *_test.cpp files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zendry::http::testing {

// A socket listening on a free loopback port with room for `backlog`
// waiting connections; `*sa` gets its address and `*port` its port, which
// stays 0 when a step failed. The socket (or -1) is the caller's to close.
inline int ListenOnLoopback(int backlog, sockaddr_in* sa, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(sa), sizeof *sa) == 0 && ::listen(fd, backlog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(sa), &len) == 0) {
    *port = ntohs(sa->sin_port);
  }
  return fd;
}

// A loopback port whose connections never complete: a listener with no
// room in its accept queue (one connection fills it and is never accepted),
// so the kernel drops every further SYN and a client waits in connect.
class BlackHole {
 public:
  BlackHole() {
    sockaddr_in sa;
    listen_ = ListenOnLoopback(0, &sa, &port_);
    if (port_ == 0) return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) port_ = 0;
  }
  ~BlackHole() {
    if (filler_ >= 0) ::close(filler_);
    if (listen_ >= 0) ::close(listen_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  bool ok() const { return port_ > 0; }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A loopback listener that accepts every connection and never answers.
// With `read` it takes in and counts every byte sent to it (a place that
// must never see a byte); without, it never reads, so a sender's socket
// buffers fill and its writes stop (an upload host that hangs).
class SilentListener {
 public:
  explicit SilentListener(bool read) : read_(read) {
    sockaddr_in sa;
    listen_ = ListenOnLoopback(64, &sa, &port_);
    if (port_ == 0) return;
    accepter_ = std::thread([this] { Accept(); });
  }
  ~SilentListener() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes the accepting thread
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : readers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return port_ > 0; }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  long long bytes() const { return bytes_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      if (read_) readers_.emplace_back([this, fd] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes_ += n;
      });
    }
  }

  const bool read_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<long long> bytes_{0};
  std::mutex mu_;
  std::vector<int> conns_;             // guarded by mu_
  std::vector<std::thread> readers_;   // guarded by mu_
  std::thread accepter_;
};

}  // namespace zendry::http::testing
