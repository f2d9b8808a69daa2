// The program: options, the tunnel client, the exit status.
#pragma once

#include <string>
#include <vector>

namespace quorvane::cli {

// Runs the client with the process arguments (args[0] is the program name,
// every argument UTF-8) and returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace quorvane::cli
