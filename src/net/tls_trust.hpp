// The trust anchors of TLS connections: the operating system's certificate
// store, implemented per system in tls_trust_<os>.cpp.
#pragma once

#include <openssl/ssl.h>

#include "base/error.hpp"

namespace quorvane::net {

// Loads the system's trusted root certificates into ctx. On POSIX systems
// these are OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR
// take effect.
base::Status loadTrustedRoots(SSL_CTX* ctx);

}  // namespace quorvane::net
