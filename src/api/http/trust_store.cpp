#include "api/http/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>

#include "api/url/url.h"

namespace zendry::http {
namespace {

// A file of certificate authorities is a few hundred KiB at most.
constexpr size_t kMaxCAFile = 16 << 20;

// Adds every certificate of the PEM text `pem` to `store`; the number added.
int AddPEM(const std::string& pem, X509_STORE* store) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate the store holds already is no failure.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  // The loop ends on a "no start line" error at the end of the text.
  ERR_clear_error();
  return added;
}

std::string What(const std::string& path) {
  return "certificate authorities " + url::Quote(path) + ": ";
}

}  // namespace

bool AddDER(std::string_view der, X509_STORE* store) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Bytes after the certificate mean it was something else.
  const bool ok = cert && p == end;
  if (ok) X509_STORE_add_cert(store, cert);
  X509_free(cert);
  ERR_clear_error();
  return ok;
}

TrustStore::TrustStore(env::Env* env, std::string systemFile, std::string systemDir)
    : env_(env), systemFile_(std::move(systemFile)), systemDir_(std::move(systemDir)) {}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

Error TrustStore::Get(const std::vector<std::string>& extra, X509_STORE** out) {
  Sources sources;
  if (!systemFile_.empty()) {
    std::string pem;
    // The system's bundle may be missing (no authorities installed): it
    // then adds nothing, and a server only an extra file vouches for is
    // still reached.
    if (env::ReadFile(*env_, systemFile_, kMaxCAFile, &pem)) pem.clear();
    sources.emplace_back(systemFile_, std::move(pem));
  }
  for (const std::string& path : extra) {
    std::string pem;
    if (Error err = env::ReadFile(*env_, path, kMaxCAFile, &pem))
      return Error::New(What(path) + err.Text());
    sources.emplace_back(path, std::move(pem));
  }
  std::lock_guard lock(mu_);
  if (!store_ || sources != built_) {
    X509_STORE* fresh = nullptr;
    if (Error err = Build(sources, &fresh)) return err;

    X509_STORE_free(store_);  // connections that hold it keep their reference
    store_ = fresh;
    built_ = std::move(sources);
  }
  X509_STORE_up_ref(store_);
  *out = store_;
  return {};
}

Error TrustStore::Build(const Sources& sources, X509_STORE** out) const {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Error::New("certificate authorities: out of memory");
  // As the library sets its own store: the trusted certificate is preferred
  // to one the server sends, and a trusted intermediate ends a chain.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // The folder is looked up lazily, by subject hash, as a chain needs it.
  if (!systemDir_.empty()) X509_STORE_load_path(store, systemDir_.c_str());
  ERR_clear_error();
  AddPlatformAuthorities(store);
  std::vector<const std::string*> added;  // texts whose certificates are in
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& path = sources[i].first;
    const std::string& pem = sources[i].second;
    // SSL_CERT_FILE often names the system's bundle itself: its bytes are
    // parsed once.
    if (std::any_of(added.begin(), added.end(), [&](const std::string* t) { return *t == pem; }))
      continue;
    if (AddPEM(pem, store) > 0) {
      added.push_back(&pem);
    } else if (i > 0 || systemFile_.empty()) {
      X509_STORE_free(store);
      return Error::New(What(path) + "no PEM certificate in the file");
    }
  }
  *out = store;
  return {};
}

}  // namespace zendry::http
