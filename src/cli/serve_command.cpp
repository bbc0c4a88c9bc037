// `quarn serve FILE [--host H] [--port P] [--server NAME] [--workers N] [--max-body SIZE]
// [--request-timeout D] [--max-connections N] [--log-format text|json] ...`: reads the options
// and hands the program to the server.
#include <charconv>
#include <chrono>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "serve/server.h"

namespace quarn::cli {
namespace {

// A whole number in `text` from `low` to `high`.
std::optional<std::uint64_t> count_of(std::string_view text, std::uint64_t low,
                                      std::uint64_t high) {
  // For an unsigned target `from_chars` takes neither a sign nor leading blanks, fails on empty
  // text and reports overflow as an error. The `end` check refuses anything left over, so `80x`
  // yields nothing instead of 80.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A number followed by a unit from `units` (name and factor); a bare number takes the factor
// of the first unit.
std::optional<std::uint64_t> quantity_of(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> units) {
  std::size_t digits = 0;
  // Splits at the first character that is not a digit: `512k` becomes `512` and `k`, while `1.5M`
  // leaves the unit `.5M`, which matches nothing.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  std::string_view unit = text.substr(digits);
  // The cap of 2^40 keeps the multiplication below from overflowing: the largest factor used here
  // is 2^20, so a product stays within 2^60. Text without leading digits fails here because its
  // number part is empty.
  std::optional<std::uint64_t> number = count_of(text.substr(0, digits), 0, 1ULL << 40);
  if (!number) {
    return std::nullopt;
  }
  for (const auto& [name, factor] : units) {
    // Comparing addresses tells whether this is the first entry of the list, so the binding has to
    // stay a reference; with a copy a bare number would match no unit.
    if (unit == name || (unit.empty() && &name == &units.begin()->first)) {
      return *number * factor;
    }
  }
  return std::nullopt;
}

// `512k` gives 512 * 1024 = 524288, whereas `512KB` gives 512000. Units are case-sensitive, so
// `1K` is refused.
std::optional<std::uint64_t> size_of(std::string_view text) {
  return quantity_of(text, {{"", 1},
                            {"B", 1},
                            {"k", 1024},
                            {"KB", 1000},
                            {"KiB", 1024},
                            {"M", 1024 * 1024},
                            {"MB", 1000 * 1000},
                            {"MiB", 1024 * 1024}});
}

// Seconds come first in the list, so a bare `30` means 30000 ms. Zero is refused in every unit.
std::optional<std::chrono::milliseconds> duration_of(std::string_view text) {
  std::optional<std::uint64_t> millis = quantity_of(text, {{"s", 1000}, {"ms", 1}, {"m", 60'000}});
  if (!millis || *millis == 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(*millis);
}

}  // namespace

// Options are checked before the program is read, so a bad option is reported without waiting for
// standard input. An option that was not given keeps the value `ServeOptions` starts with.
int serve_command(const Arguments& arguments) {
  serve::ServeOptions options;
  if (auto host = arguments.get("host")) {
    options.host = *host;
  }
  if (auto port = arguments.get("port")) {
    std::optional<std::uint64_t> value = count_of(*port, 0, 65535);
    if (!value) {
      return usage_error("serve", "`--port` takes a port number from 0 to 65535");
    }
    options.port = static_cast<std::uint16_t>(*value);
  }
  options.server = arguments.get("server");
  if (auto workers = arguments.get("workers")) {
    std::optional<std::uint64_t> value = count_of(*workers, 1, 256);
    if (!value) {
      return usage_error("serve", "`--workers` takes a count from 1 to 256");
    }
    options.workers = static_cast<int>(*value);
  }
  if (auto connections = arguments.get("max-connections")) {
    std::optional<std::uint64_t> value = count_of(*connections, 1, 1'000'000);
    if (!value) {
      return usage_error("serve", "`--max-connections` takes a count from 1 to 1000000");
    }
    options.max_connections = *value;
  }
  if (auto body = arguments.get("max-body")) {
    std::optional<std::uint64_t> value = size_of(*body);
    // The bound itself is allowed: `4096MiB` is exactly 2^32 bytes and passes, one byte more is
    // refused.
    if (!value || *value > (1ULL << 32)) {
      return usage_error("serve", "`--max-body` takes a size such as 1MiB, 512k or 4096");
    }
    options.limits.max_body_bytes = *value;
  }
  // Pairs an option's name with the field it fills, so the four timeouts share one parser and one
  // error message. The pointers refer into the local `options`, which outlives the loop.
  struct DurationOption {
    std::string_view name;
    std::chrono::milliseconds* target;
  };
  for (DurationOption option : {DurationOption{"request-timeout", &options.request_timeout},
                                DurationOption{"header-timeout", &options.header_timeout},
                                DurationOption{"idle-timeout", &options.idle_timeout},
                                DurationOption{"drain-timeout", &options.drain_timeout}}) {
    if (auto text = arguments.get(option.name)) {
      std::optional<std::chrono::milliseconds> value = duration_of(*text);
      if (!value) {
        return usage_error(
            "serve", "`--" + std::string(option.name) + "` takes a duration such as 30s or 500ms");
      }
      *option.target = *value;
    }
  }
  if (auto format = arguments.get("log-format")) {
    // `text` is accepted without an assignment and leaves the format as `ServeOptions` set it.
    if (*format == "json") {
      options.log_format = serve::LogFormat::Json;
    } else if (*format != "text") {
      return usage_error("serve", "unknown log format `" + *format + "` (expected text or json)");
    }
  }
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("serve", arguments, status);
  if (!file) {
    return status;
  }
  return serve::serve_program(file->text, file->name, options);
}

}  // namespace quarn::cli
