// The relay's TLS server settings, by handshakes in memory with OpenSSL
// clients: which TLS 1.3 suite a client gets (the relay's order, or ChaCha20
// for a client that puts it first) and that no session ticket is issued.
#include "relay/tls_context.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <random>
#include <string>

#include "self_signed.hpp"

namespace quorvane::relay {
namespace {

// A self-signed P-256 certificate and its key as PEM files in a fresh folder.
struct CertFiles {
  std::filesystem::path dir;
  std::string cert, key;
  CertFiles() {
    dir = std::filesystem::temp_directory_path() /
          ("qv-tls-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    testing::writeSelfSigned(cert, key);
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
};

int ticketsSeen = 0;
int countTicket(SSL*, SSL_SESSION*) {
  ++ticketsSeen;
  return 0;
}

struct Outcome {
  std::string suite;
  int tickets = 0;
};

// A TLS 1.3 handshake in memory between the relay's context and a client
// offering `suites` (empty: OpenSSL's default offer), then a record from the
// server that the client reads (tickets come before it).
Outcome handshake(SSL_CTX* server, const char* suites) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  if (suites != nullptr) SSL_CTX_set_ciphersuites(cctx, suites);
  SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(cctx, countTicket);
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(server);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  ticketsSeen = 0;
  bool cdone = false, sdone = false;
  for (int i = 0; i < 20 && !(cdone && sdone); ++i) {
    if (!cdone) cdone = SSL_do_handshake(c) == 1;
    if (!sdone) sdone = SSL_do_handshake(s) == 1;
  }
  Outcome out;
  EXPECT_TRUE(cdone && sdone);
  if (cdone && sdone) {
    out.suite = SSL_CIPHER_get_name(SSL_get_current_cipher(c));
    EXPECT_EQ(SSL_write(s, "x", 1), 1);
    char buf[8];
    EXPECT_EQ(SSL_read(c, buf, sizeof buf), 1);
  }
  out.tickets = ticketsSeen;
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  return out;
}

TEST(ServerContext, TlsThreeSuiteIsTheRelaysChoiceAndNoTicketIsIssued) {
  CertFiles files;
  auto ctx = loadServerContext(files.cert, files.key);
  ASSERT_TRUE(ctx) << ctx.error().text();
  struct Case {
    const char* offer;  // the client's TLS 1.3 suites in its order; null: OpenSSL's default
    const char* gets;
  } cases[] = {
      {nullptr, "TLS_AES_128_GCM_SHA256"},  // default offer: AES-256 first
      {"TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer != nullptr ? c.offer : "OpenSSL's default offer");
    Outcome o = handshake((*ctx)->native_handle(), c.offer);
    EXPECT_EQ(o.suite, c.gets);
    EXPECT_EQ(o.tickets, 0);
  }
}

}  // namespace
}  // namespace quorvane::relay
