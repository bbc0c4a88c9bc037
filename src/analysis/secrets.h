// Secret-leak analysis: a value typed Secret, or a record carrying a Secret field, must not reach
// a sink (a `log` statement, or a `return` in a server route). It works on the checker's types
// alone; there is no data flow, so a secret copied into a differently typed value is not tracked.
#pragma once

#include <optional>
#include <string>

#include "analysis/types.h"
#include "support/flat_hash.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

// The error for a value named `name` (at `span`) of type `type` inside the expression of `sink`
// ("a log statement", "an HTTP response"), when the value is a secret; nothing otherwise, and
// nothing when `sink` is null.
std::optional<syntax::Diagnostic> check_secret_value(const char* sink, const std::string& name,
                                                     syntax::Span span, const Type& type);

// Finds the first Secret field reachable from a record type, depth first in field order, and
// remembers the answer per record so a program that logs many values searches each record once.
class SecretFieldFinder {
 public:
  explicit SecretFieldFinder(const TypeTable& table) : table_(table) {}

  // The dotted path ("owner.password") to the first field typed exactly Secret in the record
  // that `type` holds once List and Optional wrappers are stripped; nothing when there is none.
  std::optional<std::string> find(const Type& type);

 private:
  std::optional<std::string> search(const std::string& record);

  const TypeTable& table_;
  FlatHashMap<std::string, std::optional<std::string>> found_;  // per starting record
  FlatHashSet<std::string> secret_free_;  // records from which no Secret is reachable
};

// The error for the whole expression `expr` of `sink`, of type `type`, when that type carries a
// Secret field; nothing when `sink` is null or `type` is itself a secret (reported by value).
std::optional<syntax::Diagnostic> check_secret_carrier(const char* sink, const syntax::Expr& expr,
                                                       const Type& type, SecretFieldFinder& finder);

}  // namespace quarn::analysis
