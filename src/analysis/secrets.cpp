// Secret values and records carrying secret fields in logs and HTTP responses.
#include "analysis/secrets.h"

#include <variant>
#include <vector>

namespace quarn::analysis {
namespace {

// `type` without any List or Optional wrappers, in whatever order they nest.
const Type& strip_collections(const Type& type) {
  const Type* current = &type;
  for (;;) {
    if (const auto* list = std::get_if<Type::List>(&current->node)) {
      current = &*list->element;
    } else if (const auto* optional = std::get_if<Type::Optional>(&current->node)) {
      current = &*optional->inner;
    } else {
      return *current;
    }
  }
}

// How a sink expression is named in messages: a variable by its name, a field access by its
// receiver's description and the field, anything else as "this value".
std::string describe(const syntax::Expr& expr) {
  if (const auto* var = std::get_if<syntax::Expr::Var>(&expr.node)) {
    return var->name;
  }
  if (const auto* field = std::get_if<syntax::Expr::Field>(&expr.node)) {
    return describe(*field->object) + "." + field->name;
  }
  return "this value";
}

}  // namespace

std::optional<syntax::Diagnostic> check_secret_value(const char* sink, const std::string& name,
                                                     syntax::Span span, const Type& type) {
  if (sink == nullptr || !is_secret(type)) {
    return std::nullopt;
  }
  return syntax::Diagnostic::error(
             "secret value `" + name + "` must not appear in " + std::string(sink), span)
      .with_help("redact it (don't log it / don't put it in the response)")
      .with_note("secret-leak analysis: values typed `Secret` are tracked into every sink");
}

std::optional<std::string> SecretFieldFinder::find(const Type& type) {
  const auto* named = std::get_if<Type::Named>(&strip_collections(type).node);
  if (named == nullptr) {
    return std::nullopt;
  }
  if (const std::optional<std::string>* cached = found_.find(named->name)) {
    return *cached;
  }
  std::optional<std::string> path = search(named->name);
  found_.try_emplace(named->name, path);
  return path;
}

// The depth-first search runs on an explicit stack: chains of records referring to earlier
// records can be as long as the program has declarations, far deeper than the tree's nesting.
std::optional<std::string> SecretFieldFinder::search(const std::string& record) {
  struct Frame {
    const std::vector<CheckedField>* fields;
    std::size_t current;  // the field being looked at (or searched below)
  };
  // Views `record` and the names in the table's field types.
  FlatHashSet<std::string_view> visited;
  visited.insert(record);
  std::vector<Frame> stack;
  if (secret_free_.contains(record)) {
    return std::nullopt;
  }
  auto entry = table_.find(record);
  if (entry != table_.end()) {
    stack.push_back(Frame{&entry->second, 0});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.current == top.fields->size()) {
      stack.pop_back();
      if (!stack.empty()) {
        ++stack.back().current;
      }
      continue;
    }
    const CheckedField& field = (*top.fields)[top.current];
    if (is_secret(field.type)) {
      std::string path;
      for (const Frame& frame : stack) {
        path += path.empty() ? "" : ".";
        path += (*frame.fields)[frame.current].name;
      }
      return path;
    }
    const auto* inner = std::get_if<Type::Named>(&strip_collections(field.type).node);
    if (inner != nullptr && !secret_free_.contains(inner->name) && visited.insert(inner->name)) {
      auto next = table_.find(inner->name);
      if (next != table_.end()) {
        stack.push_back(Frame{&next->second, 0});  // invalidates `top`
        continue;
      }
    }
    ++top.current;
  }
  // Everything reachable from `record` was visited without finding a secret.
  visited.for_each([&](std::string_view name) { secret_free_.insert(name); });
  return std::nullopt;
}

std::optional<syntax::Diagnostic> check_secret_carrier(const char* sink, const syntax::Expr& expr,
                                                       const Type& type,
                                                       SecretFieldFinder& finder) {
  if (sink == nullptr || is_secret(type)) {
    return std::nullopt;
  }
  std::optional<std::string> path = finder.find(type);
  if (!path) {
    return std::nullopt;
  }
  return syntax::Diagnostic::error("value `" + describe(expr) + "` carries the secret field `" +
                                       *path + "` and must not appear in " + std::string(sink),
                                   expr.span)
      .with_help("return a projection without the secret field (e.g. `map`/a record literal)")
      .with_note("secret-leak analysis: a `Secret` field must never reach a log or a response");
}

}  // namespace quarn::analysis
