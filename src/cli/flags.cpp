/*
 * Binds a fixed option table to the generic scanner and builds the usage text from that same
 * table. parseFlags starts from the defaults in Options, and scanFlags overwrites fields through
 * callbacks, so a repeated option keeps its last value.
 */
#include "cli/flags.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "cli/flag_scan.hpp"

namespace quorvane::cli {
namespace {

struct Flag {
  std::string_view name;
  std::string_view usage;
  std::string_view defaultValue;
  // The Options member this option fills; a new text option needs just a member and a table entry.
  std::string Options::*field;
};

// In ascending order of name, the order of the usage text.
constexpr std::array<Flag, 3> flags{{
    {"server", "A URL do servidor Quorvane", defaultUrl, &Options::server},
    {"subdomain", "O subdomínio desejado (opcional)", "", &Options::subdomain},
    {"url", "A URL da sua aplicação local", defaultUrl, &Options::url},
}};

const Flag* findFlag(std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

ParsedFlags parseFlags(std::span<const std::string> args) {
  ParsedFlags out;
  FlagTable table{
      .known = [](std::string_view name) { return findFlag(name) != nullptr; },
      .isBool = {},
      .set = [&out](std::string_view name, std::string_view value) -> std::optional<std::string> {
        // findFlag cannot return null here, because scanFlags calls set only for names that known
        // accepted.
        out.options.*(findFlag(name)->field) = std::string(value);
        return std::nullopt;
      },
  };
  FlagScan scan = scanFlags(args, table);
  out.outcome = scan.outcome;
  out.message = std::move(scan.message);
  return out;
}

std::string usageText(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : flags) {
    out += fmt::format("  -{} string\n    \t{}", f.name, f.usage);
    // An empty default is left out, so subdomain's line ends after its description.
    if (!f.defaultValue.empty()) out += fmt::format(" (default {})", base::quote(f.defaultValue));
    out += '\n';
  }
  return out;
}

}  // namespace quorvane::cli
