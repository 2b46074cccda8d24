// The FTP client's connections on Windows against a listening socket on
// loopback: data both ways, the peer's end, a silent peer's time-out, a
// refused port, and an abort.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "stg/ftp/netconn.h"

namespace zendry::ftp {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  Listener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s_, 4), 0);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~Listener() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    ::WSACleanup();
  }
  const std::string& Port() const { return port_; }
  SOCKET Accept() { return ::accept(s_, nullptr, nullptr); }
  void Close() {
    ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::string port_;
};

TEST(NetConnWin32, DataBothWaysThenThePeersEnd) {
  Listener l;
  DialResult d = Dial("127.0.0.1", l.Port(), 5s);
  ASSERT_FALSE(d.err) << d.err.Text();
  SOCKET peer = l.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  EXPECT_EQ(d.conn->PeerHost(), "127.0.0.1");

  ASSERT_FALSE(d.conn->Write("USER x\r\n"));
  char buf[64];
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 8);
  ASSERT_EQ(::send(peer, "220 ok\r\n", 8, 0), 8);
  io::ReadResult r = d.conn->Read(buf, sizeof buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, r.n), "220 ok\r\n");

  ::closesocket(peer);
  r = d.conn->Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, io::ErrEOF) << r.err.Text();
}

TEST(NetConnWin32, ASilentPeerTimesOut) {
  Listener l;
  DialResult d = Dial("127.0.0.1", l.Port(), 300ms);
  ASSERT_FALSE(d.err) << d.err.Text();
  SOCKET peer = l.Accept();
  char buf[16];
  io::ReadResult r = d.conn->Read(buf, sizeof buf);
  EXPECT_EQ(r.err.Code(), ETIMEDOUT) << r.err.Text();
  EXPECT_NE(r.err.Text().find("127.0.0.1:" + l.Port()), std::string::npos) << r.err.Text();
  ::closesocket(peer);
}

TEST(NetConnWin32, ARefusedPortAndAnAbortAreErrors) {
  std::string port;
  {
    Listener l;
    port = l.Port();
  }  // nobody listens there now
  DialResult refused = Dial("127.0.0.1", port, 5s);
  EXPECT_EQ(refused.conn, nullptr);
  EXPECT_EQ(refused.err.Code(), ECONNREFUSED) << refused.err.Text();
  EXPECT_NE(refused.err.Text().find("dial 127.0.0.1:" + port), std::string::npos) << refused.err.Text();

  Listener l;
  DialResult d = Dial("localhost", l.Port(), 5s);
  ASSERT_FALSE(d.err) << d.err.Text();
  SOCKET peer = l.Accept();
  d.conn->Abort();
  // Windows resets the connection (SO_LINGER of 0); wine closes it with a
  // plain end. Either way the peer's next read ends.
  char buf[16];
  const int n = ::recv(peer, buf, sizeof buf, 0);
  EXPECT_TRUE(n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() == WSAECONNRESET)) << n;
  EXPECT_EQ(d.conn->Write("x").Code(), EBADF);
  ::closesocket(peer);
}

}  // namespace
}  // namespace zendry::ftp
