// Type inference from JSON samples. Recursion follows the document, whose height the reader
// bounds, so it cannot overflow the stack.
#include "tools/inference.h"

#include <cstddef>
#include <unordered_map>

#include "support/overloaded.h"
#include "support/unicode_tables.h"
#include "support/utf8.h"
#include "syntax/printer.h"

namespace quarn::runtime {
namespace {

// ---------------------------------------------------------------------------------------------
// Type names
// ---------------------------------------------------------------------------------------------

// The hint reduced to letters, digits and "_", its first character upper-cased, "T" before an
// ASCII digit at the start; "Type" when nothing is left.
std::string base_type_name(std::string_view hint) {
  std::string name;
  bool first = true;
  for (std::size_t at = 0; at < hint.size();) {
    // A malformed byte decodes as U+FFFD, which is not alphanumeric.
    Utf8Char decoded = decode_utf8(hint, at);
    char32_t c = decoded.value;
    std::size_t length = decoded.length;
    if (c == U'_' || is_unicode_alphanumeric(c)) {
      if (first) {
        for (char32_t upper : unicode_upper(c)) {
          append_utf8(upper, name);
        }
        first = false;
      } else {
        name.append(hint.substr(at, length));
      }
    }
    at += length;
  }
  if (name.empty()) {
    return "Type";
  }
  // A name cannot start with a digit: `2fa` gives `T2fa`.
  return name[0] >= '0' && name[0] <= '9' ? "T" + name : name;
}

// Reserves a fresh type name for `hint`: the base name, or it followed by 2, 3, ... when taken.
std::string reserve_type_name(std::string_view hint, InferenceState& state) {
  std::string base = base_type_name(hint);
  std::string name = base;
  if (state.used_names.count(name) != 0) {
    std::uint64_t& next = state.next_suffix[base];
    if (next < 2) {
      next = 2;
    }
    // Suffixes below `next` were all taken when last tried, and names are never released.
    do {
      name = base + std::to_string(next++);
    } while (state.used_names.count(name) != 0);
  }
  state.used_names.insert(name);
  return name;
}

// ---------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------

bool is_email(std::string_view s) {
  std::size_t at = s.find('@');
  return at != std::string_view::npos && at != 0 && at + 1 != s.size() &&
         s.find('.', at + 1) != std::string_view::npos && s.find(' ') == std::string_view::npos &&
         s.find('@', at + 1) == std::string_view::npos;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? s[i] != '-' : !is_hex_digit(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_date_time(std::string_view s) {
  return s.size() >= 10 && is_ascii_digit(s[0]) && is_ascii_digit(s[1]) && is_ascii_digit(s[2]) &&
         is_ascii_digit(s[3]) && s[4] == '-' && s[7] == '-';
}

const char* string_type(std::string_view s) {
  if (s.starts_with("http://") || s.starts_with("https://")) {
    return "Url";
  }
  if (is_email(s)) {
    return "Email";
  }
  if (is_uuid(s)) {
    return "UUID";
  }
  if (is_date_time(s)) {
    return "DateTime";
  }
  return "String";
}

bool is_null(const JsonValue& value) {
  return std::holds_alternative<JsonValue::Null>(value.node);
}

// ---------------------------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------------------------

std::string array_type(const JsonValue::Array& array, std::string_view name_hint,
                       InferenceState& state) {
  std::string element_hint = singular_name(name_hint);
  std::vector<const JsonValue::Object*> objects;
  for (const JsonValue& item : array.items) {
    const auto* object = std::get_if<JsonValue::Object>(&item.node);
    if (object == nullptr) {
      objects.clear();
      break;
    }
    objects.push_back(object);
  }
  if (!objects.empty()) {
    return declare_object(objects, element_hint, state) + "[]";
  }
  // A mixed array takes the type of its first non-null element.
  for (const JsonValue& item : array.items) {
    if (!is_null(item)) {
      return infer_type(item, element_hint, state) + "[]";
    }
  }
  return "String[]";
}

}  // namespace

std::string singular_name(std::string_view name) {
  if (name.ends_with("ies")) {
    return std::string(name.substr(0, name.size() - 3)) + "y";
  }
  if (name.ends_with("ss")) {
    return std::string(name);
  }
  if (name.ends_with("s")) {
    return std::string(name.substr(0, name.size() - 1));
  }
  return std::string(name);
}

std::string infer_type(const JsonValue& value, std::string_view name_hint, InferenceState& state) {
  return std::visit(
      Overloaded{
          [](const JsonValue::Null&) -> std::string { return "String?"; },
          [](bool) -> std::string { return "Boolean"; },
          [](std::int64_t) -> std::string { return "Integer"; },
          [](std::uint64_t) -> std::string { return "Integer"; },
          [](double) -> std::string { return "Float"; },
          [](const std::string& s) -> std::string { return string_type(s); },
          [&](const JsonValue::Array& array) { return array_type(array, name_hint, state); },
          [&](const JsonValue::Object& object) {
            return declare_object({&object}, name_hint, state);
          },
      },
      value.node);
}

std::string declare_object(const std::vector<const JsonValue::Object*>& objects,
                           std::string_view name_hint, InferenceState& state) {
  // The name is reserved before the fields are examined, so a nested type of the same hint
  // gets the next number.
  std::string type_name = reserve_type_name(name_hint, state);

  // Fields in order of first appearance, walking the objects in order and each object's
  // members in byte order; each field with its values in object order.
  struct Field {
    std::string_view name;
    std::vector<const JsonValue*> values;
    bool has_null = false;
  };
  std::vector<Field> fields;
  std::unordered_map<std::string_view, std::size_t> field_index;
  for (const JsonValue::Object* object : objects) {
    for (const JsonMember& member : object->members) {
      auto [it, inserted] = field_index.try_emplace(member.name, fields.size());
      if (inserted) {
        fields.push_back(Field{member.name, {}, false});
      }
      Field& field = fields[it->second];
      field.values.push_back(&member.value);
      field.has_null = field.has_null || is_null(member.value);
    }
  }

  std::string body;
  for (const Field& field : fields) {
    std::string type = "String";
    for (const JsonValue* value : field.values) {
      if (!is_null(*value)) {
        type = infer_type(*value, field.name, state);
        break;
      }
    }
    bool required = field.values.size() == objects.size() && !field.has_null;
    if (!required && !type.ends_with('?')) {
      type += '?';
    }
    body += "  ";
    body += syntax::print_name(std::string(field.name));  // "User-Agent" in quotes
    body += ": ";
    body += type;
    body += '\n';
  }
  state.declarations.emplace_back(type_name, std::move(body));
  return type_name;
}

std::string infer_declarations(const JsonValue& document, std::string_view root_name) {
  InferenceState state;
  std::string root_type = infer_type(document, root_name, state);
  if (state.declarations.empty()) {
    return "// root value has type: " + root_type + "\n";
  }
  std::string out;
  for (const auto& [name, body] : state.declarations) {
    out += "type " + name + " {\n" + body + "}\n\n";
  }
  out += "// root: " + root_type + "\n";
  return out;
}

Result<std::string> inspect_json(std::string_view json_text, std::string_view root_name) {
  Result<JsonValue> document = parse_json(json_text);
  if (!document.ok()) {
    return document.take_failure();
  }
  return infer_declarations(document.value(), root_name);
}

}  // namespace quarn::runtime
