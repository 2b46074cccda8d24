#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <algorithm>

#include "vornad/reset.h"

namespace zendry::vornad {
namespace {

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

}  // namespace

bool ResetConnection(const httplib::Request& req) {
  // The server does not hand the socket to its handlers; it is the one
  // whose two ends are the request's.
  rlimit lim{};
  const int maxFd = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536)) : 1024;
  for (int fd = 3; fd < maxFd; ++fd) {
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    if (PortOf(peer) != req.remote_port || PortOf(local) != req.local_port) continue;
    // A zero linger makes the close that follows send a reset.
    const linger now{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    (void)shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

}  // namespace zendry::vornad
