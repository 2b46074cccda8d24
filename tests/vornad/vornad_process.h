// Starts the built vornad for a black-box test and stops it at the end.
// Link the target vornad_testing and include "vornad_process.h".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zendry::vornad_test {

constexpr char kAccessKey[] = "test-ak";
constexpr char kSecretKey[] = "test-sk-0123456789";

// Result of running vornad to its end.
struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs the built vornad with `args` and waits for it.
RunResult RunVornad(const std::vector<std::string>& args);

// A serving vornad on 127.0.0.1 with a free port, the test account and a
// data folder of its own, plus `extra` options. Stopped with SIGTERM when
// destroyed.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}, std::string data_dir = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& data() const { return data_; }
  // Sends SIGTERM and returns the exit status.
  int Stop();
  // The server's request log so far (its standard error, one line per request).
  std::string Log() const;

 private:
  std::string tmp_;  // owned temporary folder, removed at the end
  std::string data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zendry::vornad_test
