#include "cli/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <span>

#include "base/log.hpp"
#include "base/url.hpp"
#include "base/platform.hpp"
#include "cli/flags.hpp"
#include "tunnel/client.hpp"

namespace quorvane::cli {
namespace {

void writeErr(std::string_view text) { base::platform::writeStderr(text.data(), text.size()); }

// Runs Start on the one io_context of the process until it returns, however
// many stream handlers are still running then; those end with the process
// without clean-up, so the io_context is never torn down.
base::Status runClient(const tunnel::Client& client) {
  auto* io = new asio::io_context(1);  // lives until the process ends
  base::Status result = base::fail("Start did not complete");
  asio::co_spawn(*io, client.Start(), [io, &result](std::exception_ptr ex, base::Status status) {
    result = ex ? base::fail("internal error") : std::move(status);
    io->stop();
  });
  io->run();
  return result;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  std::string program = args.empty() ? std::string("quorvane") : args[0];
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);

  ParsedFlags parsed = parseFlags(rest);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::help:
      writeErr(usageText(program));
      return 0;
    case ParsedFlags::Outcome::error:
      writeErr(parsed.message + "\n" + usageText(program));
      return 2;
    case ParsedFlags::Outcome::run:
      break;
  }
  const Options& opts = parsed.options;
  if (opts.url.empty() || opts.server.empty()) {
    base::logLine("Os parâmetros --url e --server são obrigatórios.");
    return 1;
  }

  auto client = tunnel::NewClient(opts.server, opts.url, opts.subdomain);
  base::logLine("Iniciando Quorvane Client...");
  base::logf("URL Local: {}", opts.url);
  base::logf("Servidor: {}", base::redactTokens(opts.server));

  if (auto status = runClient(*client); !status) {
    base::logf("Túnel encerrado com erro: {}", status.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvane::cli
