#include <windows.h>
#include <wincrypt.h>

#include "api/http/trust_store.h"

namespace zendry::http {

// Windows keeps the authorities a user trusts in the "ROOT" system store
// (the user's view includes the machine's roots), not in a file OpenSSL
// could read: each certificate is copied into the OpenSSL store. Read when a
// TrustStore builds its store, which it keeps until a file of authorities
// changes: a root added meanwhile counts from the next start of the program.
int AddPlatformAuthorities(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return 0;
  int added = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(roots, nullptr); c;
       c = ::CertEnumCertificatesInStore(roots, c)) {
    if (!(c->dwCertEncodingType & X509_ASN_ENCODING)) continue;
    const std::string_view der(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    if (AddDER(der, store)) ++added;
  }
  ::CertCloseStore(roots, 0);
  return added;
}

}  // namespace zendry::http
