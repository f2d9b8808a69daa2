/*
 * Points ctx at OpenSSL's default verify paths and, on failure, turns the earliest queued OpenSSL
 * error into the returned message.
 */
#include "net/tls_trust.hpp"

#include <openssl/err.h>

#include <array>
#include <string>

namespace quorvane::net {

base::Status loadTrustedRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return {};
  std::array<char, 256> buf{};
  ERR_error_string_n(ERR_get_error(), buf.data(), buf.size());
  return base::fail(std::string("tls: loading the system's trusted certificates: ") + buf.data());
}

}  // namespace quorvane::net
