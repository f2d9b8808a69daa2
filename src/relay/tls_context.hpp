// The relay's TLS server settings: TLS 1.2 and 1.3 only, the certificate
// chain and key from PEM files, and ALPN that offers only http/1.1.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace quorvane::relay {

// A server context with the certificate chain of certFile (the leaf first,
// then any intermediates) and the private key of keyFile, both PEM. Fails
// with one line of English naming the file at fault ("tls: certificate
// FILE: ...", "tls: key FILE: ...").
//
// ALPN: a client that offers http/1.1 gets it; one that offers protocols
// but not http/1.1 (h2 alone) gets the no_application_protocol alert that
// RFC 7301 section 3.2 requires; one that offers none gets none. So a
// browser never runs HTTP/2 here and never coalesces the connections of
// several tunnel names into one.
base::Result<std::shared_ptr<asio::ssl::context>> loadServerContext(const std::string& certFile,
                                                                    const std::string& keyFile);

}  // namespace quorvane::relay
