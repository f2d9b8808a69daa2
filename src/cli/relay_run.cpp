#include "cli/relay_run.hpp"

#include <csignal>
#include <exception>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "cli/relay_flags.hpp"
#include "relay/server.hpp"

namespace quorvane::cli {
namespace {

void writeErr(std::string_view text) { base::platform::writeStderr(text.data(), text.size()); }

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
  for (auto& c : cfg.domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (cfg.domain.back() == '.') cfg.domain.pop_back();

  // Every tunnel and public connection is a descriptor: take all the
  // system allows.
  auto files = base::platform::raiseFileLimit();

  // Lives until the process ends: tasks still suspended when the relay has
  // stopped are never resumed, so the io_context is never torn down.
  auto* io = new asio::io_context(1);
  auto server = relay::Server::Listen(io->get_executor(), cfg);
  if (!server) {
    base::logf("{}", server.error());
    return 1;
  }
  base::logf("quorvane-relay {} listening on {}, domain {}", QUORVANE_VERSION, (*server)->address(),
             cfg.domain);
  base::logf("tunnels are reached as NAME.{}; clients connect with -server http://{}{}", cfg.domain, cfg.domain,
             (*server)->address().substr((*server)->address().rfind(':')));
  if (files) {
    base::logf("open descriptors limit {}{}", files->after,
               files->after > files->before ? fmt::format(" (raised from {})", files->before) : std::string());
  }
  if (!(*server)->metricsAddress().empty()) {
    base::logf("metrics on http://{}/metrics", (*server)->metricsAddress());
  }

  asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([s = *server](std::error_code ec, int) {
    if (!ec) s->Stop();
  });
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
