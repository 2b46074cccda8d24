// Certificates made by a test: a certificate authority of its own and a
// server certificate for 127.0.0.1 that it signs, so that HTTPS can be tested
// with a private authority the system does not trust.
#pragma once

#include <string>

namespace zendry::vornad_test {

struct TestCA {
  std::string caFile;    // PEM certificate of the authority
  std::string certFile;  // PEM certificate of the server (IP 127.0.0.1, DNS localhost)
  std::string keyFile;   // PEM private key of the server
};

// Writes a new authority and server certificate into the folder `dir`
// (existing); the files are named after `name`. Returns "" on success, else
// why it failed.
std::string MakeTestCA(const std::string& dir, const std::string& name, TestCA* out);

}  // namespace zendry::vornad_test
