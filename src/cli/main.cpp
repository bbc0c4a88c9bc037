// The `quarn` command: `quarn COMMAND [OPTIONS] ARGS...`. Finds the command, reads its
// arguments and runs it; everything else lives in the command files and the library.
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/source_file.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"

namespace quarn::cli {
namespace {

constexpr const char* kVersion = "quarn 0.1.0";

std::string overview() {
  std::string text =
      "usage: quarn [--version] [--help] COMMAND [ARGS...]\n"
      "\n"
      "Check, explain, run and test quarn programs.\n"
      "\n"
      "commands:\n";
  for (const Command& command : commands()) {
    std::string name(command.name);
    text += "  " + name + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') +
            std::string(command.summary) + "\n";
  }
  text +=
      "\n"
      "options:\n"
      "  -h, --help    show this help, or a command's help after its name\n"
      "  --version     show the version\n"
      "  --color WHEN  after a command: colour its output auto (on a terminal, unless NO_COLOR\n"
      "                is set), always or never\n"
      "\n"
      "Run `quarn COMMAND --help` for the options of one command.\n";
  return text;
}

int main_of(const std::vector<std::string>& args) {
  if (args.empty()) {
    print_error(overview());
    return kExitUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    print(overview());
    return kExitOk;
  }
  if (first == "--version" || first == "-V") {
    print(std::string(kVersion) + "\n");
    return kExitOk;
  }
  for (const Command& command : commands()) {
    if (command.name != first) {
      continue;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Every command takes `--color` besides its own options.
    std::vector<OptionSpec> options(command.options.begin(), command.options.end());
    options.push_back(OptionSpec{"color", 0, true});
    Result<Arguments> parsed = parse_arguments(rest, options);
    if (!parsed.ok()) {
      return usage_error(command.name, parsed.failure().message);
    }
    ColorMode color = ColorMode::Auto;
    if (auto when = parsed.value().get("color"); when && !parse_color_mode(*when, color)) {
      return usage_error(command.name,
                         "unknown colour mode `" + *when + "` (expected auto, always or never)");
    }
    set_color_mode(color);
    if (parsed.value().help) {
      print(std::string(command.help));
      return kExitOk;
    }
    return command.run(parsed.value());
  }
  if (first.starts_with("-")) {
    print_error("quarn: unknown option `" + first + "`\nTry `quarn --help`.");
  } else {
    print_error("quarn: unknown command `" + first + "`\nTry `quarn --help`.");
  }
  return kExitUsage;
}

}  // namespace
}  // namespace quarn::cli

int main(int argc, char** argv) {
  quarn::cli::install_stop_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Faults in programs and files are reported by the commands; this only keeps a fault of the
  // system itself (out of memory, an event loop that cannot go on) from ending in an abort.
  try {
    return quarn::cli::main_of(args);
  } catch (const std::exception& error) {
    quarn::cli::print_error(std::string("quarn: internal error: ") + error.what());
  } catch (...) {
    quarn::cli::print_error("quarn: internal error");
  }
  return quarn::cli::kExitFailure;
}
