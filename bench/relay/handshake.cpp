/*
 * Builds and checks the text of both ends of a WebSocket upgrade, working on strings alone without
 * any I/O. A client draws a key with newWsKey, sends it through upgradeRequest and hands the same
 * key to upgradeAccepted with the reply, while a server passes the request head to
 * upgradeResponse. Both ends derive the accept value in wsAcceptValue and read fields through
 * headerValue. Nothing is kept between calls, so the client's caller must hold on to the key.
 */
#include "handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

namespace quorvane::bench {
namespace {

constexpr std::string_view wsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, int n) {
  std::string out(static_cast<std::size_t>(4 * ((n + 2) / 3)), '\0');
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  // A 20-byte SHA-1 digest gives 4 * (22 / 3) = 28 characters, a 16-byte key 24.
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool containsNoCase(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (equalsNoCase(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace

std::string wsAcceptValue(std::string_view key) {
  std::string input(key);
  input += wsGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, static_cast<int>(len));
}

std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the request or status line. Each round leaves pos on the CRLF
  // ending the line just read, so the next line begins two bytes further on.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trim(line.substr(0, colon)), name)) {
      return std::string(trim(line.substr(colon + 1)));
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::string> upgradeResponse(std::string_view requestHead) {
  if (!requestHead.starts_with("GET ")) return std::nullopt;
  auto upgrade = headerValue(requestHead, "Upgrade");
  auto key = headerValue(requestHead, "Sec-WebSocket-Key");
  // The substring test also takes a list such as "foo, WebSocket".
  if (!upgrade || !containsNoCase(*upgrade, "websocket") || !key || key->empty()) return std::nullopt;
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + wsAcceptValue(*key) + "\r\n\r\n";
}

std::string newWsKey() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return base64(raw, sizeof raw);
}

std::string upgradeRequest(std::string_view host, std::string_view target, std::string_view key) {
  std::string req = "GET ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += host;
  req += "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  req += key;
  req += "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n";
  return req;
}

bool upgradeAccepted(std::string_view responseHead, std::string_view key) {
  if (!responseHead.starts_with("HTTP/1.1 101")) return false;
  auto accept = headerValue(responseHead, "Sec-WebSocket-Accept");
  // Compared exactly, since letter case is significant in base64.
  return accept && *accept == wsAcceptValue(key);
}

}  // namespace quorvane::bench
