#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <random>
#include <string>
#include <vector>

#include "api/http/testcert.h"
#include "api/http/trust_store.h"
#include "base/env/env.h"

namespace zendry::http {
namespace {

// True when a store built now by a TrustStore without files of
// authorities trusts the certificate `der`.
bool SystemTrusts(const std::string& der) {
  TrustStore trust(env::Env::Default(), "", "");
  X509_STORE* store = nullptr;
  if (trust.Get({}, &store)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = cert && ctx && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1;
  // Whose the certificate is matters here, not whether it is still valid.
  if (ok) X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
  ok = ok && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return ok;
}

// The system's roots (wine's copy of the host's authorities, or Windows'
// own) reach the store a TrustStore without files builds: each root of the
// "ROOT" store verifies against it, and a certificate of nobody's does not.
TEST(TrustStoreWin32, TrustsTheRootsOfTheSystemStore) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr) << ::GetLastError();
  std::vector<std::string> ders;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(roots, nullptr); c;
       c = ::CertEnumCertificatesInStore(roots, c)) {
    ders.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  ::CertCloseStore(roots, 0);
  ASSERT_FALSE(ders.empty()) << "the system has no roots";
  // Three of them, spread over the store, are enough to show the copy.
  for (size_t i : {size_t{0}, ders.size() / 2, ders.size() - 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SystemTrusts(ders[i]));
  }
  const std::string stranger =
      testing::SelfSignedDER("zendry stranger " + std::to_string(std::random_device{}()));
  ASSERT_FALSE(stranger.empty());
  EXPECT_FALSE(SystemTrusts(stranger));

  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(AddPlatformAuthorities(store), static_cast<int>(ders.size()));
  X509_STORE_free(store);
}

}  // namespace
}  // namespace zendry::http
