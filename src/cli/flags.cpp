#include "cli/flags.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"

namespace quorvane::cli {
namespace {

struct Flag {
  std::string_view name;
  std::string_view usage;
  std::string_view defaultValue;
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

ParsedFlags failure(std::string message) {
  ParsedFlags out;
  out.outcome = ParsedFlags::Outcome::error;
  out.message = std::move(message);
  return out;
}

}  // namespace

ParsedFlags parseFlags(std::span<const std::string> args) {
  ParsedFlags out;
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
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = ParsedFlags::Outcome::help;
        return out;
      }
      return failure(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      if (i == args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    out.options.*(flag->field) = std::string(value);
  }
  return out;
}

std::string usageText(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : flags) {
    out += fmt::format("  -{} string\n    \t{}", f.name, f.usage);
    if (!f.defaultValue.empty()) out += fmt::format(" (default {})", base::quote(f.defaultValue));
    out += '\n';
  }
  return out;
}

}  // namespace quorvane::cli
