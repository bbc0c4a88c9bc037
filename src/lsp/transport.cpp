// Message framing on stdio.
#include "lsp/transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "support/ascii.h"

namespace quarn::lsp {
namespace {

// One header line without its "\r\n", or nothing at the end of input or past the size limit.
std::optional<std::string> read_header_line(std::FILE* in) {
  std::string line;
  while (true) {
    // Kept as an `int` so that a byte of 0xFF stays distinct from `EOF`.
    int c = std::fgetc(in);
    if (c == EOF) {
      return std::nullopt;
    }
    if (c == '\n') {
      // The "\r" is optional: a line ended by a bare "\n" is accepted too.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    if (line.size() >= kMaxHeaderLine) {
      return std::nullopt;
    }
    line += static_cast<char>(c);
  }
}

// The value of a "Content-Length" header line, if `line` is one with a valid number.
std::optional<std::size_t> content_length(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos ||
      !equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) {
    return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  std::size_t length = 0;
  // The whole value must be digits: "12x" stops early, "-1" does not parse as unsigned, and a
  // number too large for `std::size_t` sets `error`.
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace

// Reads header lines up to an empty one, then exactly the announced number of bytes. Other headers
// are skipped, and the last valid length wins if there are several.
Incoming read_message(std::FILE* in) {
  std::optional<std::size_t> length;
  while (true) {
    std::optional<std::string> line = read_header_line(in);
    if (!line) {
      return Incoming{};
    }
    if (line->empty()) {
      break;
    }
    if (std::optional<std::size_t> value = content_length(*line)) {
      length = value;
    }
  }
  if (!length) {
    return Incoming{};
  }
  // Checked before the body is allocated. The bytes are still read and thrown away in chunks,
  // since the next header starts right after them.
  if (*length > kMaxMessageBytes) {
    char sink[8192];
    std::size_t left = *length;
    while (left > 0) {
      std::size_t got = std::fread(sink, 1, std::min(left, sizeof sink), in);
      if (got == 0) {
        return Incoming{};
      }
      left -= got;
    }
    return Incoming{Incoming::Kind::TooLarge, {}};
  }
  std::string body(*length, '\0');
  if (std::fread(body.data(), 1, body.size(), in) != body.size()) {
    return Incoming{};
  }
  return Incoming{Incoming::Kind::Message, std::move(body)};
}

// The length counts bytes, not characters. The flush matters because the client waits for the
// reply while it may still sit in the stream's buffer.
void write_message(std::FILE* out, const std::string& body) {
  std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::fwrite(header.data(), 1, header.size(), out);
  std::fwrite(body.data(), 1, body.size(), out);
  std::fflush(out);
}

}  // namespace quarn::lsp
