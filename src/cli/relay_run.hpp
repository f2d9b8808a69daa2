// The relay program: command line in, exit status out.
#pragma once

#include <string>
#include <vector>

namespace quorvane::cli {

// 0 after a clean stop, 1 on a start-up error, 2 on a malformed command line.
int runRelay(const std::vector<std::string>& args);

}  // namespace quorvane::cli
