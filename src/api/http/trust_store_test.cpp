/*
 * Tests AddDER with a certificate made on the spot by SelfSignedDER. Each case hands bytes to a
 * fresh store, then uses Verifies to check that the self-signed certificate verifies against that
 * store only when AddDER took the bytes. A second test adds the same certificate twice and expects
 * both calls to succeed.
 */
#include "api/http/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "api/http/testcert.h"

namespace zendry::http {
namespace {

// True when `cert` verifies against `store` alone.
bool Verifies(X509_STORE* store, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // A self-signed certificate is its own authority, so it verifies only when the store holds it.
  const bool ok = cert && ctx && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 &&
                  X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

// The platform's store hands over certificates as DER bytes: exactly one
// whole certificate is taken, anything else is refused and adds nothing.
TEST(TrustStoreDER, TakesExactlyOneCertificate) {
  const std::string der = testing::SelfSignedDER("zendry der test");
  ASSERT_FALSE(der.empty());
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"whole", der, true},
      {"empty", "", false},
      {"cut short", der.substr(0, der.size() - 1), false},
      {"trailing byte", der + "x", false},
      {"two certificates", der + der, false},
      {"not DER", "-----BEGIN CERTIFICATE-----\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509_STORE* store = X509_STORE_new();
    ASSERT_NE(store, nullptr);
    // Refused bytes must leave the store empty, so the certificate then fails to verify.
    EXPECT_EQ(AddDER(c.bytes, store), c.taken);
    EXPECT_EQ(Verifies(store, der), c.taken);
    X509_STORE_free(store);
  }
}

TEST(TrustStoreDER, ACertificateAddedTwiceIsNoFailure) {
  const std::string der = testing::SelfSignedDER("zendry twice");
  ASSERT_FALSE(der.empty());
  X509_STORE* store = X509_STORE_new();
  EXPECT_TRUE(AddDER(der, store));
  // Adding a certificate the store already holds still reports success.
  EXPECT_TRUE(AddDER(der, store));
  EXPECT_TRUE(Verifies(store, der));
  X509_STORE_free(store);
}

}  // namespace
}  // namespace zendry::http
