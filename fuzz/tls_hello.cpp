// The relay's side of a TLS handshake: the input is what a client sends on a
// new connection to the TLS listener (its ClientHello records, then anything
// else). It goes through the relay's server context, so OpenSSL's parsing of
// the hello calls the relay's ALPN selection on the client's list, and the
// server name it records then goes through the relay's check for a request
// on a connection opened for another tunnel, as the public side does with it.
//
// The handshake must never select a protocol other than http/1.1, and the
// server name must route consistently: a request for the tunnel the server
// name names is never misdirected, a connection without one never is, and
// the reply's quoting of the name is one line.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "httpwire/head_reader.hpp"
#include "relay/names.hpp"
#include "relay/tls_context.hpp"
#include "relay/tls_routing.hpp"

using namespace quorvane;

namespace {

constexpr std::string_view kDomain = "tunnel.test";

bool writePem(const std::filesystem::path& path, EVP_PKEY* key, X509* cert) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = key != nullptr ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                           : PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

// A context as the relay builds it, with a self-signed certificate for
// *.tunnel.test and tunnel.test made once per process.
SSL_CTX* serverContext() {
  static std::shared_ptr<asio::ssl::context> ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tunnel.test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    auto dir = std::filesystem::temp_directory_path() / ("quorvane-fuzz-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (!writePem(dir / "cert.pem", nullptr, cert) || !writePem(dir / "key.pem", key, nullptr)) std::abort();
    auto loaded = relay::loadServerContext((dir / "cert.pem").string(), (dir / "key.pem").string());
    std::filesystem::remove_all(dir);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      std::abort();
    }
    return *loaded;
  }();
  return ctx->native_handle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SSL* s = SSL_new(serverContext());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(s, in, out);
  SSL_set_accept_state(s);
  BIO_write(in, data, static_cast<int>(size));
  BIO_set_mem_eof_return(in, -1);
  SSL_do_handshake(s);

  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(s, &proto, &protoLen);
  if (protoLen != 0 && std::string_view(reinterpret_cast<const char*>(proto), protoLen) != "http/1.1") {
    std::abort();
  }

  const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  std::string serverName = sni != nullptr ? std::string(sni) : std::string();
  if (relay::misdirected("any", "", kDomain)) std::abort();
  if (!serverName.empty()) {
    relay::Route r = relay::routeHost(httpwire::normalizeHost(serverName), kDomain);
    if (r.kind == relay::Route::Kind::tunnel && relay::misdirected(r.name, serverName, kDomain)) std::abort();
    std::string quoted = base::quote(serverName);
    if (quoted.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  SSL_free(s);
  return 0;
}
