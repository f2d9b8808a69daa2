#include "ws/proxy.hpp"

#include <string>

#include "ws/proxy_select.hpp"

namespace quorvane::ws {
namespace {

// The settings of this process, read at the first dial and kept for every
// later one (reconnections included).
std::optional<ProxyConfig>& processProxyConfig() {
  static std::optional<ProxyConfig> config;
  return config;
}

}  // namespace

base::Result<std::optional<base::Url>> proxyForRequest(const base::Url& requestUrl) {
  auto& config = processProxyConfig();
  if (!config) config.emplace(proxySettingsFromEnvironment());
  return config->proxyFor(requestUrl);
}

void resetProxySettingsForTesting() { processProxyConfig().reset(); }

asio::awaitable<base::Status> dialThroughProxy(asio::ip::tcp::socket& sock, const base::Url& proxy,
                                               std::string_view targetHost,
                                               std::string_view targetPort,
                                               const TcpConnectFn& connect) {
  (void)sock;
  (void)targetHost;
  (void)targetPort;
  (void)connect;
  co_return base::fail("proxy: unknown scheme: " + proxy.scheme);
}

}  // namespace quorvane::ws
