// The certificate authorities that HTTPS connections of one transport trust:
// the system's (its bundle file and folder, and on Windows its certificate
// store) and those of extra PEM files. Parsing a bundle of authorities
// costs about a tenth of a second of CPU, so the store is built once and
// shared by every connection until the bytes of a file it came from change;
// the files themselves are read for each connection, so a change (or a file
// that can no longer be read) reaches the next connection.
#ifndef ZENDRY_API_HTTP_TRUST_STORE_H_
#define ZENDRY_API_HTTP_TRUST_STORE_H_

#include <openssl/x509.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::http {

class TrustStore {
 public:
  // `systemFile` and `systemDir` are the system's bundle and folder of
  // hashed authorities ("" for none); a bundle that cannot be read adds
  // nothing, as the folder still may. `env` reads the files; never null.
  TrustStore(env::Env* env, std::string systemFile, std::string systemDir);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store for a new connection, trusting the system's authorities and
  // every certificate of each of `extra`; the caller owns one reference. An
  // extra file that cannot be read or holds no certificate fails, naming it.
  [[nodiscard]] Error Get(const std::vector<std::string>& extra, X509_STORE** out);

 private:
  using Sources = std::vector<std::pair<std::string, std::string>>;  // path, bytes

  [[nodiscard]] Error Build(const Sources& sources, X509_STORE** out) const;

  env::Env* const env_;
  const std::string systemFile_;
  const std::string systemDir_;
  std::mutex mu_;
  Sources built_;  // what store_ was built from
  X509_STORE* store_ = nullptr;
};

// Adds the authorities the platform keeps outside files to `store`: on
// Windows the certificates of the "ROOT" system store (the user's trusted
// roots and the machine's), on other systems none, as their authorities are
// the bundle and folder a TrustStore is given. Returns the number added; a
// store that cannot be opened adds none.
int AddPlatformAuthorities(X509_STORE* store);

// Adds the one DER-encoded certificate `der` to `store` (one the store holds
// already is no failure). False when `der` is not exactly one certificate.
bool AddDER(std::string_view der, X509_STORE* store);

}  // namespace zendry::http

#endif  // ZENDRY_API_HTTP_TRUST_STORE_H_
