// A vornad process for the cloud tests: started on a free loopback port with
// a data folder and a test account of its own, its request log kept in a
// file, and stopped (SIGTERM, then waited for) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zendry::cloudtest {

constexpr char kAccessKey[] = "cloud-ak";
constexpr char kSecretKey[] = "cloud-sk-0123456789abcdef";

class Vornad {
 public:
  explicit Vornad(std::vector<std::string> extra = {});
  ~Vornad();
  Vornad(const Vornad&) = delete;
  Vornad& operator=(const Vornad&) = delete;

  bool ok() const { return port_ > 0; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The request log so far (one line per request).
  std::string Log() const;
  // Content of an object ("vornad cat"); `found` false when it does not exist.
  std::string Cat(const std::string& bucket, const std::string& key, bool* found = nullptr) const;
  // "vornad ls" of a bucket: one line per object.
  std::string Ls(const std::string& bucket) const;

 private:
  struct Run {
    int status = -1;
    std::string out;
  };
  Run RunTool(const std::vector<std::string>& args) const;

  testutil::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zendry::cloudtest
