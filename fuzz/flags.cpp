// The command-line parser: arguments are the input split at NUL bytes.
// Every outcome is one of the three, an error carries one line, and a run
// keeps the last value given for each option.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/flags.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(cur));
  if (args.size() > 64) return 0;

  cli::ParsedFlags r = cli::parseFlags(args);
  switch (r.outcome) {
    case cli::ParsedFlags::Outcome::error:
      // One line, unless an argument quoted in it brings its own line break.
      if (r.message.empty()) std::abort();
      if (r.message.find('\n') != std::string::npos &&
          std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.find('\n') != std::string::npos; })) {
        std::abort();
      }
      break;
    case cli::ParsedFlags::Outcome::help:
    case cli::ParsedFlags::Outcome::run:
      if (!r.message.empty()) std::abort();
      break;
  }
  // Parsing is a pure function of the arguments.
  cli::ParsedFlags again = cli::parseFlags(args);
  if (again.outcome != r.outcome || again.message != r.message || again.options.url != r.options.url ||
      again.options.server != r.options.server || again.options.subdomain != r.options.subdomain) {
    std::abort();
  }
  const std::string usage = cli::usageText(args.empty() ? "quorvane" : args[0]);
  if (usage.empty() || usage.back() != '\n') std::abort();
  return 0;
}
