// The indented JSON writer. Recursion follows the tree, whose height is bounded by the reader's
// nesting limit or, for built documents, by the program tree they come from.
#include "runtime/json_writer.h"

#include <cmath>
#include <cstdio>

#include "support/number_text.h"
#include "support/overloaded.h"

namespace quarn::runtime {
namespace {

void write_string(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void indent(std::size_t level, std::string& out) { out.append(2 * level, ' '); }

void write_value(const JsonValue& value, std::size_t level, std::string& out) {
  std::visit(
      Overloaded{
          [&](const JsonValue::Null&) { out += "null"; },
          [&](bool b) { out += b ? "true" : "false"; },
          [&](std::int64_t i) { out += std::to_string(i); },
          [&](std::uint64_t u) { out += std::to_string(u); },
          [&](double d) { out += std::isfinite(d) ? json_number_text(d) : "null"; },
          [&](const std::string& s) { write_string(s, out); },
          [&](const JsonValue::Array& array) {
            if (array.items.empty()) {
              out += "[]";
              return;
            }
            out += "[\n";
            for (std::size_t i = 0; i < array.items.size(); ++i) {
              indent(level + 1, out);
              write_value(array.items[i], level + 1, out);
              out += i + 1 < array.items.size() ? ",\n" : "\n";
            }
            indent(level, out);
            out += ']';
          },
          [&](const JsonValue::Object& object) {
            if (object.members.empty()) {
              out += "{}";
              return;
            }
            out += "{\n";
            for (std::size_t i = 0; i < object.members.size(); ++i) {
              indent(level + 1, out);
              write_string(object.members[i].name, out);
              out += ": ";
              write_value(object.members[i].value, level + 1, out);
              out += i + 1 < object.members.size() ? ",\n" : "\n";
            }
            indent(level, out);
            out += '}';
          },
      },
      value.node);
}

}  // namespace

std::string write_indented_json(const JsonValue& value) {
  std::string out;
  write_value(value, 0, out);
  return out;
}

}  // namespace quarn::runtime
