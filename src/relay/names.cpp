#include "relay/names.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/http_syntax.hpp"
#include "base/text.hpp"

namespace quorvane::relay {
namespace {

bool isIpLiteral(std::string_view host) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

NameFaults nameFaults(std::string_view name) {
  NameFaults f;
  f.length = name.empty() || name.size() > maxNameLength;
  f.characters = !std::all_of(name.begin(), name.end(), isNameChar);
  f.leadingHyphen = name.starts_with('-');
  f.trailingHyphen = name.ends_with('-');
  return f;
}

base::Result<std::string> checkName(std::string_view asked, std::span<const std::string> reserved) {
  std::string name = base::lowerAscii(asked);
  auto refuse = [&](std::string_view why) {
    // Quoted with escapes and cut short: the asked name comes from the
    // network and ends up in the log and in the refusal.
    return base::fail(fmt::format("invalid subdomain {}: {}", base::quoteCut(asked), why));
  };
  const NameFaults faults = nameFaults(name);
  if (faults.length) return refuse("must be 1 to 63 characters long");
  if (faults.characters) return refuse("only letters a-z, digits and '-' are allowed");
  if (faults.leadingHyphen || faults.trailingHyphen)
    return refuse("must not start or end with '-'");
  if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) return refuse("is reserved");
  return name;
}

std::string randomName() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 8) {
    std::array<unsigned char, 16> bytes{};
    // With no random bytes the process ends instead of handing out a guessable name.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    for (unsigned char b : bytes) {
      // 252 = 7 * 36: bytes above it would favour the first letters.
      if (b >= 252 || out.size() == 8) continue;
      // The 252 values kept give each of the 36 characters exactly 7 bytes; 37, for example, gives
      // 'b'.
      out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

Route routeHost(std::string_view host, std::string_view domain) {
  Route r;
  if (host.empty() || isIpLiteral(host) || host == domain) return r;
  // The length test comes first so that the index below stays in range. Under example.com,
  // a.example.com has its dot at index 1 and goes on, while badexample.com has a 'd' at index 2
  // and stays with the relay.
  if (host.size() <= domain.size() + 1 || !host.ends_with(domain) ||
      host[host.size() - domain.size() - 1] != '.') {
    return r;
  }
  std::string_view label = host.substr(0, host.size() - domain.size() - 1);
  if (label.find('.') != std::string_view::npos) {
    r.kind = Route::Kind::tooDeep;
    return r;
  }
  r.kind = Route::Kind::tunnel;
  r.name = std::string(label);
  return r;
}

}  // namespace quorvane::relay
