// The command line: three text options in the style of a classic flag
// package ("-name value", "-name=value", one or two dashes), the usage text
// and the parser's own messages. Pure: arguments in, a result out; the caller
// writes the texts and picks the exit status.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/flag_scan.hpp"

namespace quorvane::cli {

// The common default of `url` and `server`: the local machine by its loopback
// host name, port 8080, no path.
inline constexpr std::string_view defaultUrl = "http://localhost:8080";

struct Options {
  std::string url{defaultUrl};
  std::string server{defaultUrl};
  std::string subdomain;
};

struct ParsedFlags {
  using Outcome = FlagScan::Outcome;
  Outcome outcome = Outcome::run;
  Options options;
  // For Outcome::error: the one message line, without its line break.
  std::string message;
};

// Parses the arguments that follow the program name. Parsing stops at "--"
// (consumed) or at the first argument that is not an option; later arguments
// are ignored.
ParsedFlags parseFlags(std::span<const std::string> args);

// "Usage of PROGRAM:" and one entry per option in ascending order of name,
// every line ending in a line break.
std::string usageText(std::string_view program);

}  // namespace quorvane::cli
