/*
 * Works out whether a request goes direct or through a proxy. Settings are read once from the
 * environment and parsed by the ProxyConfig constructor into two optional proxy URLs plus lists of
 * address and name exceptions. proxyFor then picks the proxy by the request's scheme, normalises
 * host and port, and lets useProxy test them against those lists. Addresses are compared as 16
 * bytes and names as lower-case ASCII, so exceptions and request hosts must pass through the same
 * conversions to match.
 */
#include "net/proxy_select.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>

#include "base/http_syntax.hpp"
#include "base/idna.hpp"
#include "base/platform.hpp"

namespace quorvane::net {
namespace {

using IpBytes = std::array<std::uint8_t, 16>;

std::string firstNonEmptyEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = base::platform::getEnv(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::lowerAscii(c);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isV4Mapped(const IpBytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[static_cast<std::size_t>(i)] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const IpBytes& ip) {
  if (isV4Mapped(ip)) return ip[12] == 127;
  static constexpr IpBytes v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == v6Loopback;
}

bool prefixMatches(const IpBytes& a, const IpBytes& b, int bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "addr/bits": the address and the prefix length counted on the 128-bit form.
std::optional<std::pair<IpBytes, int>> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  // Three digits are enough for 128 and keep the number far from overflowing an int.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The end pointer must reach the end of the text, otherwise "8x" would pass as 8.
  if (ec != std::errc() || ptr != bitsText.data() + bitsText.size()) return std::nullopt;
  auto ip = parseIpLiteral(addrText);
  if (!ip) return std::nullopt;
  bool v4 = addrText.find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  return std::pair{*ip, v4 ? bits + 96 : bits};
}

// Splits "host:port" / "[v6]:port"; nothing when the text has no port part.
std::optional<std::pair<std::string, std::string>> splitEntryHostPort(std::string_view text) {
  auto hp = base::splitHostPort(text);
  if (!hp) return std::nullopt;
  return std::pair{std::move(hp->host), std::move(hp->port)};
}

}  // namespace

// Zoned IPv6 addresses are not IP literals here (they are compared as names).
std::optional<std::array<std::uint8_t, 16>> parseIpLiteral(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()).to_bytes();
  }
  return addr.to_v6().to_bytes();
}

ProxySettings proxySettingsFromEnvironment() {
  ProxySettings s;
  s.httpProxy = firstNonEmptyEnv("HTTP_PROXY", "http_proxy");
  s.httpsProxy = firstNonEmptyEnv("HTTPS_PROXY", "https_proxy");
  s.noProxy = firstNonEmptyEnv("NO_PROXY", "no_proxy");
  auto method = base::platform::getEnv("REQUEST_METHOD");
  s.cgi = method && !method->empty();
  return s;
}

std::string hostToAscii(std::string_view host) {
  return base::idnaToAsciiNonTransitional(host).value_or(std::string(host));
}

std::optional<base::Url> parseProxySetting(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto known = [](const base::Url& u) {
    return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5";
  };
  auto first = base::parseUrl(value);
  // An unfamiliar scheme is not accepted at this point, because "localhost:3128" can also be read
  // as a URL with the scheme "localhost"; the second attempt reads it as host and port.
  if (first && known(*first)) return std::move(*first);
  std::string withScheme = "http://";
  withScheme += value;
  if (auto second = base::parseUrl(withScheme)) return std::move(*second);
  // The value parsed, with a scheme dialling does not know: it is kept, and
  // the dial reports the scheme.
  if (first) return std::move(*first);
  return std::nullopt;
}

ProxyConfig::ProxyConfig(const ProxySettings& settings)
    : httpProxy_(parseProxySetting(settings.httpProxy)),
      httpsProxy_(parseProxySetting(settings.httpsProxy)),
      cgi_(settings.cgi) {
  parseNoProxy(settings.noProxy);
}

void ProxyConfig::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = toLowerAscii(trimBlanks(list.substr(0, comma)));
    // The list moves on before the entry is examined, so each `continue` below makes progress.
    // Without a comma, substr(0, npos) above took the whole rest and the list becomes empty.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;

    if (entry == "*") {
      // One "*" outweighs everything else: entries collected so far are dropped and those after it
      // are not read.
      matchAll_ = true;
      ipEntries_.clear();
      domainEntries_.clear();
      return;
    }
    // Ranges are tried first, as they take no port. Text that is not a valid range goes on to be
    // read as an address or a name.
    if (auto cidr = parseCidr(entry)) {
      ipEntries_.push_back({cidr->first, cidr->second, {}});
      continue;
    }

    std::string host;
    std::string port;
    if (auto hp = splitEntryHostPort(entry)) {
      host = std::move(hp->first);
      port = std::move(hp->second);
      if (host.empty()) continue;  // ":80" names no host
    } else {
      host = entry;
      // "[v6]" without a port is still an address.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
    }
    if (auto ip = parseIpLiteral(host)) {
      // All 128 bits must agree, so this is an exact comparison for IPv4 too, whose fixed mapped
      // prefix is part of them.
      ipEntries_.push_back({*ip, 128, std::move(port)});
      continue;
    }

    // "example.com" matches itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    std::string_view name = host;
    // Only the star goes, so "*.example.com" turns into ".example.com" and both spellings take the
    // same branch below.
    if (name.starts_with("*.")) name.remove_prefix(1);
    DomainEntry d;
    d.port = std::move(port);
    if (name.front() == '.') {
      name.remove_prefix(1);
    } else {
      d.matchHost = true;
    }
    // The leading dot keeps "notexample.com" from matching an entry for "example.com". The name
    // gets the same conversion as the request host in proxyFor; changing one side alone would stop
    // international names from matching.
    d.suffix = "." + toLowerAscii(hostToAscii(name));
    domainEntries_.push_back(std::move(d));
  }
}

// False means a direct connection, and the first rule that applies decides. The port must be
// filled in by the caller, since entries with a port compare it as text.
bool ProxyConfig::useProxy(std::string_view host, std::string_view port) const {
  if (host == "localhost") return false;
  auto ip = parseIpLiteral(host);
  if (ip && isLoopback(*ip)) return false;
  if (matchAll_) return false;

  if (ip) {
    for (const auto& e : ipEntries_) {
      if (!prefixMatches(e.addr, *ip, e.prefixBits)) continue;
      if (e.port.empty() || e.port == port) return false;
    }
  }
  for (const auto& e : domainEntries_) {
    // For suffix ".example.com", "a.example.com" matches by its ending, while "example.com" itself
    // needs matchHost and is compared with the dot cut off.
    bool nameMatches =
        host.ends_with(e.suffix) || (e.matchHost && host == std::string_view(e.suffix).substr(1));
    if (nameMatches && (e.port.empty() || e.port == port)) return false;
  }
  return true;
}

base::Result<std::optional<base::Url>> ProxyConfig::proxyFor(const base::Url& requestUrl) const {
  const std::optional<base::Url>* proxy = nullptr;
  std::string_view defaultPort;
  if (requestUrl.scheme == "https") {
    proxy = &httpsProxy_;
    defaultPort = "443";
  } else if (requestUrl.scheme == "http") {
    proxy = &httpProxy_;
    defaultPort = "80";
    // This comes before the exceptions are consulted, so in a CGI process even a request to
    // localhost gets the error when an HTTP proxy is set. The https proxy is not affected.
    if (httpProxy_ && cgi_) return base::fail(std::string(cgiProxyRefusal));
  }
  // The pointer is null for a scheme other than http and https, and the optional is empty when no
  // proxy is configured; both mean a direct connection.
  if (proxy == nullptr || !*proxy) return std::nullopt;

  std::string host = toLowerAscii(hostToAscii(requestUrl.hostname()));
  std::string port = requestUrl.port();
  // Filling in the scheme's port lets an entry such as "example.com:443" match a https URL that
  // names no port.
  if (port.empty()) port = defaultPort;
  if (!useProxy(host, port)) return std::nullopt;
  return **proxy;
}

}  // namespace quorvane::net
