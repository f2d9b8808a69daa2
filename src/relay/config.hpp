// Settings of the relay. Every field has the default an operator gets
// without the matching command-line option.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "net/network_list.hpp"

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
  // Tunnels held at once, in all and by one client address.
  std::size_t maxTunnels = 1000;
  std::size_t maxTunnelsPerAddress = 16;
  // Connections open at once from one client address (429 beyond), and new
  // connections per second from one address (429 with Retry-After: 1).
  std::size_t maxConnsPerAddress = 128;
  std::size_t connRate = 50;
  // Client addresses the limits above keep track of at once.
  std::size_t trackedAddresses = 65536;
  // Bytes held in the relay's buffers, over all tunnels and connections;
  // beyond it no new bytes are taken in until some have gone out.
  std::size_t maxBuffered = 128 * 1024 * 1024;
  // Open public connections (streams) per tunnel; past it, 503.
  std::size_t maxStreams = 1000;
  // The first request head of a connection: its size and the time it may take.
  std::size_t maxHead = 64 * 1024;
  std::chrono::milliseconds headTimeout{10000};
  // A public connection (and its stream) on which nothing moves either way
  // for this long is closed.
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
  // The networks of the load balancers in front of the relay: a connection
  // from one of them starts with a PROXY protocol header (v1 or v2) naming
  // the client, on either listener; from elsewhere, none may. Empty: the
  // PROXY protocol is off.
  net::NetworkList proxyProtocolFrom;
  // Address (host:port) of the Prometheus listener; empty: none. With
  // metricsPerTunnel, series per tunnel name as well.
  std::string metrics;
  bool metricsPerTunnel = false;

  // A cluster of relays on etcd (the etcd registry): the members' client
  // URLs; empty: no cluster (the in-process registry, no etcd).
  std::vector<std::string> cluster;
  // TLS to etcd's members: the CA their certificates are checked against,
  // and the client certificate and key they may ask for (PEM files).
  std::string clusterCa;
  std::string clusterCert;
  std::string clusterKey;
  // This node's id (its key /quorvane/<domain>/nodes/<id>), and the address
  // other nodes reach its node link on.
  std::string nodeId;
  std::string nodeListen;
  // The node's lease, and its keep-alives.
  std::chrono::seconds leaseTtl{6};
  std::chrono::milliseconds keepAliveInterval{2000};
  // Within the lease's margin: etcd's election time-out (a leader that lost
  // its quorum answers keep-alives for up to about this long).
  std::chrono::milliseconds etcdElection{1000};
  // One attempt of one request to etcd.
  std::chrono::milliseconds etcdTimeout{2000};
};

}  // namespace quorvane::relay
