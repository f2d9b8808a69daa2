#include "relay/tls_context.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>
#include <system_error>

namespace quorvane::relay {
namespace {

// The reason of the first OpenSSL error queued (the cause; later ones only
// say which layer passed it on), and the queue cleared.
std::string firstError(unsigned long* code = nullptr) {
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (code != nullptr) *code = e;
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  std::string sys;
  if (ERR_SYSTEM_ERROR(e)) {
    // A failed system call (the file is missing or unreadable): its errno.
    sys = std::error_code(static_cast<int>(ERR_GET_REASON(e)), std::system_category()).message();
    reason = sys.c_str();
  }
  if (reason != nullptr) {
    std::string text(reason);
    // Lowers a lone leading capital so the reason reads on after a colon: "No such file" becomes
    // "no such file", while "PEM lib" keeps its acronym.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
  }
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  constexpr std::string_view http11 = "http/1.1";
  // The list is a sequence of length-prefixed names.
  unsigned int i = 0;
  while (i < inlen) {
    unsigned int len = in[i];
    // An empty name or one running past the end stops the search. With inlen 9 and len 8 at i = 0,
    // 0 + 1 + 8 = 9 just fits.
    if (len == 0 || i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == http11) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // Fails the handshake when http/1.1 is not offered. A client sending no ALPN extension never
  // gets here, as OpenSSL then skips the callback.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> loadServerContext(const std::string& certFile,
                                                                    const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // The relay's order of TLS 1.3 suites decides, except that a client that
  // puts ChaCha20 first (one without AES in hardware) gets it.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_PRIORITIZE_CHACHA);
  // AES-128-GCM first: as safe as AES-256-GCM for this use, and cheaper on
  // both counts that matter here: its records (by a tenth on an x86 with
  // VAES) and its handshake, whose key schedule and transcript hash are
  // SHA-256 (in hardware on current x86 and ARM) instead of SHA-384: about
  // 6% of the CPU of a full handshake with X25519 and P-256.
  SSL_CTX_set_ciphersuites(
      c, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  // No TLS 1.3 session tickets: issuing OpenSSL's default two costs about
  // 12% of every full handshake, and a resumed handshake (which still runs
  // the key exchange) saves about 1% of one with an ECDSA certificate on
  // OpenSSL 3.0, and no round trip.
  SSL_CTX_set_num_tickets(c, 0);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return base::fail(fmt::format("tls: certificate {}: {}", certFile, firstError()));
  }
  unsigned long code = 0;
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::string why = firstError(&code);
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      why = "does not belong to the certificate " + certFile;
    }
    return base::fail(fmt::format("tls: key {}: {}", keyFile, why));
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return base::fail(
        fmt::format("tls: key {}: does not belong to the certificate {}", keyFile, certFile));
  }
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  return ctx;
}

}  // namespace quorvane::relay
