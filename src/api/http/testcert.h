// A self-signed certificate made on the spot, for the tests of the trust
// store. Test-only: include it from *_test.cpp files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace zendry::http::testing {

// DER bytes of a new self-signed authority (P-256 key, one day) whose
// subject's common name is `cn`; "" when OpenSSL fails.
inline std::string SelfSignedDER(const std::string& cn) {
  std::string der;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_NAME* name = X509_NAME_new();
  if (key && cert && name &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) &&
      X509_set_version(cert, X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -60) &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 86400) && X509_set_subject_name(cert, name) &&
      X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, key) &&
      X509_sign(cert, key, EVP_sha256()) > 0) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    if (n > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  X509_NAME_free(name);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

}  // namespace zendry::http::testing
