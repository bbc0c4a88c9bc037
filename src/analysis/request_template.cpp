// Preparing request paths: literal text encoded once, parameters as holes.
#include "analysis/request_template.h"

namespace quarn::analysis {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A '%' is not kept here, since whether it stays depends on the bytes after it, and neither is
// '/', which inside a literal becomes "%2F".
bool keeps_path_byte(unsigned char byte) {
  static constexpr std::string_view kKept = "-._~!*+;=:@&'";
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || kKept.find(static_cast<char>(byte)) != kKept.npos;
}

}  // namespace

void append_path_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Only the '%' needs this test, as hex digits are kept anyway: "%2f" stays as it is, while
    // "100%" becomes "100%25".
    bool escape_made = byte == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
                       is_hex_digit(text[i + 2]);
    if (keeps_path_byte(byte) || escape_made) {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      // The byte is unsigned, so both indexes lie in 0 to 15: 0xC3 gives "%C3".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

PathTemplate path_template(const syntax::Path& path, const std::shared_ptr<const void>& tree) {
  PathTemplate out;
  std::string text;
  for (const syntax::PathSegment& segment : path.segments) {
    // A joined segment continues the previous one without a separator.
    if (!segment.joined) {
      text += '/';
    }
    if (const auto* literal = std::get_if<syntax::PathSegment::Literal>(&segment.node)) {
      append_path_text(text, literal->text);
      continue;
    }
    const syntax::Expr& hole = std::get<syntax::PathSegment::Param>(segment.node).expr;
    // Closes the piece: "/users/" collected so far goes out with the hole that follows it.
    out.pieces.push_back(
        PathTemplate::Piece{std::move(text), Shared<syntax::Expr>::in(tree, hole)});
    text.clear();
  }
  // Text after the last hole becomes a piece without one. A path ending in a hole adds nothing
  // here.
  if (!text.empty()) {
    out.pieces.push_back(PathTemplate::Piece{std::move(text), {}});
  }
  return out;
}

}  // namespace quarn::analysis
