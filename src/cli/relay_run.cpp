#include "cli/relay_run.hpp"

#include <csignal>
#include <exception>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/http_syntax.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/url.hpp"
#include "cli/relay_flags.hpp"
#include "relay/server.hpp"

namespace quorvane::cli {
namespace {

void writeErr(std::string_view text) { base::platform::writeStderr(text.data(), text.size()); }

// Whether the listener's address ("127.0.0.1:8080", "[::1]:80") is a
// loopback one, reachable from this machine only.
bool loopbackOnly(const std::string& address) {
  // A host that is not an IP literal, or an address that does not split, counts as not loopback,
  // so a doubtful case leads to the warning about missing tokens.
  auto hp = base::splitHostPort(address);
  if (!hp) return false;
  std::error_code ec;
  auto a = asio::ip::make_address(hp->host, ec);
  return !ec && a.is_loopback();
}

#ifdef SIGHUP
// Every SIGHUP re-reads the relay's files (tokens, certificate), until the
// relay stops.
void reloadOnHangup(asio::signal_set& hup, std::shared_ptr<relay::Server> s) {
  // A wait delivers one signal, so the handler arms the next one itself. It holds the set by
  // reference, which must therefore outlive the loop, and shares ownership of the server. An
  // error, as on cancellation, ends the chain.
  hup.async_wait([&hup, s](std::error_code ec, int) {
    if (ec) return;
    s->reload();
    reloadOnHangup(hup, s);
  });
}
#endif

}  // namespace

int runRelay(const std::vector<std::string>& args) {
  std::string program = args.empty() ? std::string("quorvane-relay") : args[0];
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);

  RelayFlags parsed = parseRelayFlags(rest);
  switch (parsed.outcome) {
    case RelayFlags::Outcome::help:
      writeErr(relayUsageText(program));
      return 0;
    case RelayFlags::Outcome::error:
      writeErr(parsed.message + "\n" + relayUsageText(program));
      return 2;
    case RelayFlags::Outcome::run:
      break;
  }
  relay::Config& cfg = parsed.config;
  if (cfg.domain.empty()) {
    base::logLine("the domain must not be empty");
    return 1;
  }
  cfg.domain = base::lowerAscii(cfg.domain);
  if (cfg.domain.back() == '.') cfg.domain.pop_back();
  if (cfg.tlsCert.empty() != cfg.tlsKey.empty()) {
    base::logLine("-tls-cert and -tls-key go together: give both for the TLS listener, or neither");
    return 1;
  }
  if (cfg.redirectHttp && cfg.tlsCert.empty()) {
    base::logLine("-redirect-http needs the TLS listener (-tls-cert and -tls-key)");
    return 1;
  }

  // Every tunnel and public connection is a descriptor: take all the
  // system allows.
  auto files = base::platform::raiseFileLimit();

  // Lives until the process ends: tasks still suspended when the relay has
  // stopped are never resumed, so the io_context is never torn down.
  // Without locks: the relay runs one thread and starts none (it resolves
  // its listen address synchronously, before the loop runs), so nothing else
  // ever touches the io_context.
  auto* io = new asio::io_context(ASIO_CONCURRENCY_HINT_UNSAFE);
  auto server = relay::Server::Listen(io->get_executor(), cfg);
  if (!server) {
    base::logf("{}", server.error());
    return 1;
  }
  base::logf("quorvane-relay {} listening on {}, domain {}", QUORVANE_VERSION, (*server)->address(),
             cfg.domain);
  auto portOf = [](const std::string& address) { return address.substr(address.rfind(':')); };
  std::string tlsAddress = (*server)->tlsAddress();
  if (tlsAddress.empty()) {
    base::logf("tunnels are reached as NAME.{}; clients connect with -server http://{}{}", cfg.domain, cfg.domain,
               portOf((*server)->address()));
  } else {
    base::logf("quorvane-relay {} listening on {} (TLS), domain {}", QUORVANE_VERSION, tlsAddress, cfg.domain);
    std::string tlsPort = portOf(tlsAddress);
    base::logf("tunnels are reached as NAME.{}; clients connect with -server https://{}{} or http://{}{}", cfg.domain,
               cfg.domain, tlsPort == ":443" ? "" : tlsPort, cfg.domain, portOf((*server)->address()));
  }
  if (auto n = (*server)->tokenCount()) {
    base::logf("{} client token(s) from {}; SIGHUP reads the file again", *n, cfg.tokensFile);
  } else if (!loopbackOnly((*server)->address()) || (!tlsAddress.empty() && !loopbackOnly(tlsAddress))) {
    base::logLine("[WARN] no -tokens file: anyone can open tunnels on this relay");
  }
  if (files) {
    base::logf("open descriptors limit {}{}", files->after,
               files->after > files->before ? fmt::format(" (raised from {})", files->before) : std::string());
  }
  if (!cfg.proxyProtocolFrom.empty()) {
    base::logf("PROXY protocol header expected first from {} (and refused from elsewhere)",
               cfg.proxyProtocolFrom.text());
  }
  if (!(*server)->metricsAddress().empty()) {
    base::logf("metrics on http://{}/metrics", (*server)->metricsAddress());
  }

  asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([s = *server](std::error_code ec, int) {
    if (!ec) s->Stop();
  });
#ifdef SIGHUP
  asio::signal_set hangup(*io, SIGHUP);
  reloadOnHangup(hangup, *server);
#endif
  bool failed = false;
  asio::co_spawn(*io, (*server)->Run(), [io, &failed](std::exception_ptr ex) {
    if (ex) {
      failed = true;
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        base::logf("internal error: {}", e.what());
      } catch (...) {
        base::logLine("internal error");
      }
    }
    io->stop();
  });
  io->run();
  return failed ? 1 : 0;
}

}  // namespace quorvane::cli
