// Settings of the relay. Every field has the default an operator gets
// without the matching command-line option.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::relay {

struct Config {
  // The one TCP address for tunnel clients and public traffic.
  std::string listen = "127.0.0.1:8080";
  // Tunnels are named <name>.<domain>.
  std::string domain = "localhost";
  // Names no tunnel may hold.
  std::vector<std::string> reserved{"www"};
  // How long the holder of a name has to answer a Ping before a newcomer
  // asking for the same name takes it over.
  std::chrono::milliseconds takeoverWait{3000};
  // Tunnels held at once.
  std::size_t maxTunnels = 1000;
  // Open public connections (streams) per tunnel; past it, 503.
  std::size_t maxStreams = 1000;
  // The first request head of a connection: its size and the time it may take.
  std::size_t maxHead = 64 * 1024;
  std::chrono::milliseconds headTimeout{10000};
  // A public connection on which nothing moves either way for this long is
  // closed.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  // On SIGINT or SIGTERM, how long open streams may take to finish.
  std::chrono::milliseconds drain{10000};
  // Keep-alive Pings on every tunnel session, and the wait for their answer.
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds pingTimeout{10000};
  // The client tokens file (see tokens.hpp); empty: anyone may open tunnels.
  std::string tokensFile;
  // X-Forwarded-For, -Proto and -Host on the first head of public connections.
  bool forwardedHeaders = true;
  // The TLS listener, for the same traffic as the plain one: its address,
  // and the certificate chain and private key (PEM files). It runs only when
  // both files are given.
  std::string tlsListen = ":443";
  std::string tlsCert;
  std::string tlsKey;
  // Plain-HTTP requests for a tunnel get 308 to the same URL on https.
  bool redirectHttp = false;
};

}  // namespace quorvane::relay
