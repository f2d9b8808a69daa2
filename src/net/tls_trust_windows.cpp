#include "net/tls_trust.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "base/platform.hpp"

namespace quorvane::net {
namespace {

// Adds every certificate of the system's ROOT store; returns how many were
// added, or nothing when the store cannot be opened.
std::optional<int> addSystemRoots(X509_STORE* store) {
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (sys == nullptr) return std::nullopt;
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is no anchor
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(sys, 0);
  ERR_clear_error();  // unreadable certificates and duplicates are not failures
  return added;
}

}  // namespace

// Trusts the system's ROOT store and, when SSL_CERT_FILE is set, the
// certificates of that file. Nothing else: no OpenSSL configuration file and
// no folder compiled into OpenSSL is read.
base::Status loadTrustedRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return base::fail("tls: no certificate store");
  std::optional<int> roots = addSystemRoots(store);
  DWORD openError = roots ? 0 : GetLastError();

  bool fileLoaded = false;
  if (auto file = base::platform::getEnv("SSL_CERT_FILE"); file && !file->empty()) {
    // OpenSSL opens UTF-8 file names through the wide-character API.
    fileLoaded = X509_STORE_load_file(store, file->c_str()) == 1;
    ERR_clear_error();
  }
  if (!roots && !fileLoaded) {
    return base::fail("tls: opening the system's ROOT certificate store: error " +
                      std::to_string(openError));
  }
  return {};
}

}  // namespace quorvane::net
