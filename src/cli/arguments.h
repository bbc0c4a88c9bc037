// Command-line arguments of one subcommand: options (`--name value`, `--name=value`, short
// forms such as `-k value`, flags without a value) and positional arguments. `--` ends the
// options; a lone `-` is a positional argument (standard input).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quarn::cli {

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  char short_name = 0;    // 0: none
  bool takes_value = false;
};

struct Arguments {
  // By long name, every value in the order given; a flag holds one "" per occurrence.
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> positionals;
  bool help = false;  // `--help` or `-h` was given

  bool has(std::string_view name) const { return options.find(name) != options.end(); }
  // The last value given for `name`, if any.
  std::optional<std::string> get(std::string_view name) const {
    auto found = options.find(name);
    return found == options.end() ? std::nullopt : std::optional<std::string>(found->second.back());
  }
  // Every value given for a repeatable option `name`, in order.
  std::vector<std::string> all(std::string_view name) const {
    auto found = options.find(name);
    return found == options.end() ? std::vector<std::string>() : found->second;
  }
};

// Reads `args` against `options_known`. Fails with a one-line message for an unknown option or an
// option that lacks its value.
Result<Arguments> parse_arguments(std::span<const std::string> args,
                                  std::span<const OptionSpec> options_known);

}  // namespace quarn::cli
