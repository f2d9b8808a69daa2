// Entry of quorvane-relay: arguments arrive as UTF-8 bytes.
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "cli/relay_run.hpp"

int main(int argc, char** argv) {
  quorvane::base::platform::initConsole();
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::cli::runRelay(args);
}
