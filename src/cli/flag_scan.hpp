// The command-line syntax both programs share, in the style of a classic
// flag package: "-name value", "-name=value", one or two dashes, "-h" or
// "-help" for the usage, "--" or the first non-option ending the options.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::cli {

struct FlagScan {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  // For Outcome::error: the one message line, without its line break.
  std::string message;
};

// What a program knows of its options: whether `name` is one, whether it is
// a boolean (which takes no separate value: "-name" means true, only
// "-name=false" sets false), and how to set it from its value text; `set`
// returns an error message for a value it cannot take.
struct FlagTable {
  std::function<bool(std::string_view name)> known;
  std::function<bool(std::string_view name)> isBool;
  std::function<std::optional<std::string>(std::string_view name, std::string_view value)> set;
};

FlagScan scanFlags(std::span<const std::string> args, const FlagTable& table);

}  // namespace quorvane::cli
