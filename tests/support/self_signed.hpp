// A fresh self-signed P-256 certificate for localhost, for the TLS tests:
// as OpenSSL objects, as a server context, or as PEM files.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <cstdio>
#include <memory>
#include <string>

namespace quorvane::testing {

// The key and the certificate; the caller frees both.
inline std::pair<EVP_PKEY*, X509*> makeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  return {key, cert};
}

// A server context with such a certificate.
inline std::shared_ptr<asio::ssl::context> selfSignedServerContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  auto [key, cert] = makeSelfSigned();
  EXPECT_EQ(SSL_CTX_use_certificate(ctx->native_handle(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx->native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Such a certificate and its key written to two PEM files.
inline void writeSelfSigned(const std::string& certFile, const std::string& keyFile) {
  auto [key, cert] = makeSelfSigned();
  FILE* f = std::fopen(certFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace quorvane::testing
