// Proxy selection: which proxy, if any, a WebSocket dial goes through, from
// the HTTP_PROXY / HTTPS_PROXY / NO_PROXY settings. Pure: the settings are
// passed in, so the rules can be checked without touching the environment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"

namespace quorvane::net {

// The raw settings as found in the environment.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, or http_proxy when the first is empty
  std::string httpsProxy;  // HTTPS_PROXY, or https_proxy when the first is empty
  std::string noProxy;     // NO_PROXY, or no_proxy when the first is empty
  bool cgi = false;        // REQUEST_METHOD is not empty
};

// Reads the settings from the process environment.
ProxySettings proxySettingsFromEnvironment();

// The error returned for a ws request when an HTTP proxy is configured and
// the process runs as a CGI program (the Proxy request header of a CGI
// request would otherwise land in HTTP_PROXY).
inline constexpr std::string_view cgiProxyRefusal =
    "proxy: refusing to use HTTP_PROXY value in CGI environment";

// Parses one proxy setting: an empty or unparsable value gives nothing; a
// value without a known scheme is read again with "http://" in front.
std::optional<base::Url> parseProxySetting(std::string_view value);

// The parsed settings; built once and only read afterwards.
class ProxyConfig {
 public:
  explicit ProxyConfig(const ProxySettings& settings);

  // The proxy for a request URL whose scheme is "http" (ws) or "https"
  // (wss), nothing for a direct connection, or the CGI refusal.
  base::Result<std::optional<base::Url>> proxyFor(const base::Url& requestUrl) const;

  // Whether host:port (host lower-case ASCII, no brackets) goes through the
  // proxy, after the loopback rule and the NO_PROXY exceptions.
  bool useProxy(std::string_view host, std::string_view port) const;

 private:
  // An IP address (prefixBits 128, optional port) or a CIDR range (no port).
  // IPv4 is held in its IPv4-mapped IPv6 form.
  struct IpEntry {
    std::array<std::uint8_t, 16> addr{};
    int prefixBits = 128;
    std::string port;
  };
  // A host name entry: matches names ending in `suffix` (which starts with
  // "."), and the name itself when `matchHost`.
  struct DomainEntry {
    std::string suffix;
    std::string port;
    bool matchHost = false;
  };

  void parseNoProxy(std::string_view list);

  std::optional<base::Url> httpProxy_;
  std::optional<base::Url> httpsProxy_;
  bool cgi_ = false;
  bool matchAll_ = false;
  std::vector<IpEntry> ipEntries_;
  std::vector<DomainEntry> domainEntries_;
};

// An IP literal (IPv4 dotted or IPv6 without zone) as 16 bytes, IPv4 in its
// IPv4-mapped IPv6 form; nothing for anything else.
std::optional<std::array<std::uint8_t, 16>> parseIpLiteral(std::string_view text);

// Host names in the ASCII form used for comparison (IDNA, UTS #46 mapping);
// ASCII input is returned unchanged, a name that cannot be converted too.
std::string hostToAscii(std::string_view host);

}  // namespace quorvane::net
