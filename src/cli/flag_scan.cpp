/*
 * Walks the arguments from left to right and hands each option's name and value text to the
 * caller's FlagTable, which decides what is known and stores the values. The scan ends at the
 * first non-option, help request or error; values set before that stay set.
 */
#include "cli/flag_scan.hpp"

#include <fmt/format.h>

namespace quorvane::cli {
namespace {

FlagScan failure(std::string message) {
  FlagScan out;
  out.outcome = FlagScan::Outcome::error;
  out.message = std::move(message);
  return out;
}

}  // namespace

FlagScan scanFlags(std::span<const std::string> args, const FlagTable& table) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends here
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options; nothing follows
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    // A leading "=" was refused above, so the search can start at 1. "-name=" counts as having a
    // value, the empty text.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (!table.known(name)) {
      if (name == "h" || name == "help") {
        FlagScan out;
        out.outcome = FlagScan::Outcome::help;
        return out;
      }
      return failure(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      if (table.isBool && table.isBool(name)) {
        value = "true";
      } else {
        if (i == args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken whatever it looks like: "-url -x" sets url to "-x".
        value = args[i++];
      }
    }
    if (auto err = table.set(name, value)) return failure(std::move(*err));
  }
  return FlagScan{};
}

}  // namespace quorvane::cli
