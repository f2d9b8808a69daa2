// Process entry on POSIX systems: arguments arrive as UTF-8 bytes already.
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  quorvane::base::platform::initConsole();
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::cli::run(args);
}
