/*
 * Keeps the process-wide hosts and default keys in one Settings guarded by its mutex. Each getter
 * copies its value under the lock, and each setter writes under it.
 */
#include "api/conf/conf.h"

#include <mutex>


namespace zendry::conf {

namespace {

struct Settings {
  std::mutex mu;
  std::string upHost{kDefaultUpHost};
  std::string rsHost{kDefaultRsHost};
  std::string accessKey;
  std::string secretKey;
};

// The Settings is built on first use, so the defaults are in place before any getter runs.
Settings& S() {
  static Settings s;
  return s;
}

std::string Trimmed(std::string_view host, std::string_view def) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host.empty() ? def : host);
}

}  // namespace

std::string UP_HOST() {
  std::lock_guard lock(S().mu);
  return S().upHost;
}

std::string RS_HOST() {
  std::lock_guard lock(S().mu);
  return S().rsHost;
}

std::string ACCESS_KEY() {
  std::lock_guard lock(S().mu);
  return S().accessKey;
}

std::string SECRET_KEY() {
  std::lock_guard lock(S().mu);
  return S().secretKey;
}

void SetUpHost(std::string_view host) {
  std::lock_guard lock(S().mu);
  S().upHost = Trimmed(host, kDefaultUpHost);
}

void SetRsHost(std::string_view host) {
  std::lock_guard lock(S().mu);
  S().rsHost = Trimmed(host, kDefaultRsHost);
}

void SetDefaultKeys(std::string_view accessKey, std::string_view secretKey) {
  std::lock_guard lock(S().mu);
  S().accessKey = std::string(accessKey);
  S().secretKey = std::string(secretKey);
}

}  // namespace zendry::conf
