// Reading the options and positional arguments of a subcommand.
#include "cli/arguments.h"

namespace quarn::cli {
namespace {

// The returned pointer refers to an element of the caller's span; null means the option is
// unknown.
const OptionSpec* find_long(std::span<const OptionSpec> options_known, std::string_view name) {
  for (const OptionSpec& option : options_known) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

const OptionSpec* find_short(std::span<const OptionSpec> options_known, char name) {
  for (const OptionSpec& option : options_known) {
    // Zero marks an option without a short form, so it is ruled out before the comparison.
    if (option.short_name != 0 && option.short_name == name) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

Result<Arguments> parse_arguments(std::span<const std::string> args,
                                  std::span<const OptionSpec> options_known) {
  Arguments out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Once `--` has been seen, everything is positional, even `--help`.
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      out.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Parsing goes on after help, so a later unknown option still makes the whole call fail.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    const OptionSpec* option = nullptr;
    std::optional<std::string> inline_value;
    std::string shown = arg;
    if (arg.starts_with("--")) {
      std::string_view name = std::string_view(arg).substr(2);
      // Splits at the first `=` only: `--header=a=b` gives the name `header` and the value `a=b`.
      // `--name=` counts as having a value, an empty one.
      if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
        inline_value = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
        shown = "--" + std::string(name);
      }
      option = find_long(options_known, name);
    } else if (arg.size() >= 2) {
      option = find_short(options_known, arg[1]);
      shown = arg.substr(0, 2);
      if (option && arg.size() > 2) {
        inline_value = arg.substr(2);  // -kfoo
      }
    }
    if (option == nullptr) {
      return Failure{"unknown option `" + shown + "`"};
    }
    // Short flags cannot be bundled: in `-vx` the `x` is an inline value, which a flag rejects.
    if (!option->takes_value) {
      if (inline_value) {
        return Failure{"option `" + shown + "` takes no value"};
      }
      // Values are filed under the long name whichever form was used. The pushed entry keeps the
      // vector non-empty, which Arguments::get relies on when it calls back().
      out.options[std::string(option->name)].push_back("");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        return Failure{"option `" + shown + "` needs a value"};
      }
      // Takes the next argument whatever it looks like, even one starting with `-`, and advances
      // `i` so it is not parsed again.
      inline_value = args[++i];
    }
    out.options[std::string(option->name)].push_back(*inline_value);
  }
  return out;
}

}  // namespace quarn::cli
