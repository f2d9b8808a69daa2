#include "cli/run.hpp"

namespace quorvane::cli {

int run(const std::vector<std::string>& /*args*/) { return 0; }

}  // namespace quorvane::cli
