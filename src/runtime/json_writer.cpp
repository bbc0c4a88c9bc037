// The indented JSON writer. Recursion follows the tree, whose height is bounded by the reader's
// nesting limit or, for built documents, by the program tree they come from.
#include "runtime/json_writer.h"

#include <cmath>

#include "runtime/value_json.h"
#include "support/number_text.h"
#include "support/overloaded.h"

namespace quarn::runtime {
namespace {

// Level 0 adds nothing and level 3 adds six spaces; the line feed before it is the caller's job.
void indent(std::size_t level, std::string& out) { out.append(2 * level, ' '); }

// Appends at the current end of `out`, where the caller has already written the indentation or
// member name. `level` is therefore the depth of the line the value starts on, and only non-empty
// containers use it.
void write_value(const JsonValue& value, std::size_t level, std::string& out) {
  std::visit(
      Overloaded{
          [&](const JsonValue::Null&) { out += "null"; },
          [&](bool b) { out += b ? "true" : "false"; },
          [&](std::int64_t i) { out += std::to_string(i); },
          [&](std::uint64_t u) { out += std::to_string(u); },
          [&](double d) { out += std::isfinite(d) ? json_number_text(d) : "null"; },
          [&](const std::string& s) { append_json_string(out, s); },
          [&](const JsonValue::Array& array) {
            // Without this early return an empty array would be split over two lines.
            if (array.items.empty()) {
              out += "[]";
              return;
            }
            out += "[\n";
            for (std::size_t i = 0; i < array.items.size(); ++i) {
              indent(level + 1, out);
              write_value(array.items[i], level + 1, out);
              // JSON allows no trailing comma: of three elements, those at 0 and 1 get one, the
              // last only the line feed.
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
              append_json_string(out, object.members[i].name);
              out += ": ";
              // Passing `level + 1` lines a nested closing bracket up with its member name: in
              // {"a":[1]}, "a" and "]" sit at two spaces, 1 at four.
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
