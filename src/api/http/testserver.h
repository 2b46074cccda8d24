// A tiny HTTP server on a free loopback port for the unit tests of the cloud
// client. Register handlers on `svr` before Start(); the destructor stops the
// server and joins its thread. Test-only: include it from *_test.cpp files.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zendry::http::testing {

class TestServer {
 public:
  TestServer() = default;
  ~TestServer() {
    svr.stop();
    if (th_.joinable()) th_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void Start() {
    port_ = svr.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread th_;
};

}  // namespace zendry::http::testing
