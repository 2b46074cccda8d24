// A vornad process for the cloud tests: the shared test server (a free
// loopback port, a data folder and a test account of its own, its request log
// kept in a file, stopped when the object goes) with the views these tests use.
#pragma once

#include <string>
#include <vector>

#include "test_ca.h"
#include "vornad_process.h"

namespace zendry::cloudtest {

constexpr const char* kAccessKey = vornad_test::kAccessKey;
constexpr const char* kSecretKey = vornad_test::kSecretKey;

class Vornad {
 public:
  // With `tls`, the server speaks HTTPS with its certificate and key. With
  // `data`, it serves the objects of that folder (another server's, stopped).
  explicit Vornad(std::vector<std::string> extra = {}, const vornad_test::TestCA* tls = nullptr,
                  std::string data = "")
      : tls_(tls != nullptr), srv_(WithTls(std::move(extra), tls), std::move(data)) {}

  bool ok() const { return srv_.ok(); }
  // Ends the server (its data folder stays while this object lives).
  void Stop() { srv_.Stop(); }
  const std::string& Data() const { return srv_.data(); }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string URL() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv_.port());
  }
  // The number of connections the requests so far came on.
  int Connections() const;
  // The request log so far (one line per request).
  std::string Log() const { return srv_.Log(); }
  // Content of an object ("vornad cat"); `found` false when it does not exist.
  std::string Cat(const std::string& bucket, const std::string& key, bool* found = nullptr) const;
  // "vornad ls" of a bucket: one line per object.
  std::string Ls(const std::string& bucket) const;

 private:
  static std::vector<std::string> WithTls(std::vector<std::string> extra, const vornad_test::TestCA* tls) {
    if (tls) extra.insert(extra.end(), {"--tls-cert", tls->certFile, "--tls-key", tls->keyFile});
    return extra;
  }
  bool tls_;
  vornad_test::Server srv_;
};

}  // namespace zendry::cloudtest
