/*
 * Makes a fresh P-256 authority and a server certificate that it signs, using OpenSSL, and writes
 * both certificates and the server's private key as PEM files. NewCert fills in one certificate
 * and AddExt attaches each X509v3 extension to it. Free is the single deleter that lets unique_ptr
 * release every key, certificate, extension and file on each return path.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace zendry::vornad_test {
namespace {

// Overloads pick the right OpenSSL free function, or fclose, for each pointer type held by
// unique_ptr.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// The context names both issuer and subject so that values such as "hash" and "keyid" can be
// worked out from their keys. Any failure to build or add the extension returns false.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `cn` with `key`, valid for a day, signed by `issuer`
// (null: by itself).
Cert NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 is X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from an hour in the past until 86400 seconds (one day) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself, so its issuer name is its own subject name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid" copies the signer's subject key identifier, which the authority's certificate gains
    // through the "hash" extension above.
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // A self-signed certificate is signed with its own key, and any other with the issuer's key.
  // X509_sign returns 0 on failure.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, Free> f(std::fopen(path.c_str(), "w"));
  return f && PEM_write_X509(f.get(), cert) == 1;
}

}  // namespace

std::string MakeTestCA(const std::string& dir, const std::string& name, TestCA* out) {
  // The authority and the server each get their own key.
  Key caKey(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return "cannot make keys";
  Cert ca = NewCert(("test authority " + name).c_str(), caKey.get(), nullptr, nullptr, 1, true);
  if (!ca) return "cannot make the authority's certificate";
  // Serial numbers 1 and 2 keep the two certificates distinct under the same issuer.
  Cert cert = NewCert("127.0.0.1", key.get(), ca.get(), caKey.get(), 2, false);
  if (!cert) return "cannot make the server certificate";
  // The paths in `out` are set before anything is written, so they are already filled in if a
  // later write fails.
  out->caFile = dir + "/" + name + "-ca.pem";
  out->certFile = dir + "/" + name + "-cert.pem";
  out->keyFile = dir + "/" + name + "-key.pem";
  if (!WriteCert(out->caFile, ca.get()) || !WriteCert(out->certFile, cert.get())) {
    return "cannot write the certificates";
  }
  std::unique_ptr<FILE, Free> f(std::fopen(out->keyFile.c_str(), "w"));
  // The key is written without a cipher or passphrase.
  if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return "cannot write the key";
  }
  return "";
}

}  // namespace zendry::vornad_test
