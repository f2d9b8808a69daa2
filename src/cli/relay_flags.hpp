// The relay's command line: its options, their defaults and the usage text.
// Pure: arguments in, a result out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/flag_scan.hpp"

#include "relay/config.hpp"

namespace quorvane::cli {

struct RelayFlags {
  using Outcome = FlagScan::Outcome;
  Outcome outcome = Outcome::run;
  relay::Config config;
  // For Outcome::error: the one message line, without its line break.
  std::string message;
};

RelayFlags parseRelayFlags(std::span<const std::string> args);

// "Usage of PROGRAM:" and one entry per option in ascending order of name.
std::string relayUsageText(std::string_view program);

}  // namespace quorvane::cli
