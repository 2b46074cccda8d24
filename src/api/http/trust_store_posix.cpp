#include "api/http/trust_store.h"

namespace zendry::http {

// The authorities of a POSIX system are files: the bundle and the folder of
// hashed certificates the TrustStore is given.
int AddPlatformAuthorities(X509_STORE*) { return 0; }

}  // namespace zendry::http
