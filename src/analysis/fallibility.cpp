// Fallible results and exhaustive matches.
#include "analysis/fallibility.h"

#include <variant>

namespace quarn::analysis {

syntax::Diagnostic result_field_read_error(const std::string& field, syntax::Span field_span,
                                           const std::string* receiver, const Type& receiver_type) {
  // A null `receiver` gives the neutral "this value"; otherwise the variable is quoted by name.
  // The pointer is read only during the call.
  std::string who = receiver != nullptr ? "`" + *receiver + "`" : "this value";
  return syntax::Diagnostic::error("cannot read field `" + field + "` \u2014 " + who + " is a `" +
                                       display_type(receiver_type) + "`",
                                   field_span)
      .with_help("`match` on it first and read the field inside the `Ok(...)` arm")
      .with_note("the request might have failed; quarn will not let you ignore that");
}

std::optional<syntax::Diagnostic> check_exhaustive(const std::vector<syntax::MatchArm>& arms,
                                                   const Type::Result& scrutinee,
                                                   syntax::Span match_span) {
  bool has_ok = false;
  bool has_error_catch_all = false;
  // The views stay valid because `arms` outlives this local set.
  FlatHashSet<std::string_view> covered;  // views the patterns' names
  for (const syntax::MatchArm& arm : arms) {
    const auto* variant = std::get_if<syntax::Pattern::Variant>(&arm.pattern.node);
    if (variant == nullptr) {
      // One such arm settles the whole match wherever it stands, so the arms after it are not
      // looked at.
      return std::nullopt;  // `_` or a plain name catches everything
    }
    if (variant->name == "Ok") {
      has_ok = true;
    } else if (variant->name == "Err") {
      // Only the first argument of `Err` decides. `Err(Timeout)`, a variant pattern, covers that
      // one error; `Err` without arguments, or with a pattern that is not a variant such as `_`,
      // covers them all.
      const syntax::Pattern* first = variant->args.empty() ? nullptr : &variant->args.front();
      if (first == nullptr) {
        has_error_catch_all = true;
      } else if (const auto* named = std::get_if<syntax::Pattern::Variant>(&first->node)) {
        covered.insert(named->name);
      } else {
        has_error_catch_all = true;
      }
    }
  }
  std::vector<std::string> missing;
  if (!has_ok) {
    missing.push_back("Ok(...)");
  }
  if (!has_error_catch_all) {
    // Without a list the set of errors is open, so no number of named arms can complete it and a
    // catch-all is required. With the list `Timeout`, `NotFound` and the arms `Ok(x)` and
    // `Err(Timeout)`, only "Err(NotFound)" is missing. An empty list asks for no `Err` arm.
    if (!scrutinee.errors) {
      missing.push_back("Err(e)");
    } else {
      for (const std::string& name : *scrutinee.errors) {
        if (!covered.contains(name)) {
          missing.push_back("Err(" + name + ")");
        }
      }
    }
  }
  if (missing.empty()) {
    return std::nullopt;
  }
  std::string list;
  for (const std::string& item : missing) {
    list += list.empty() ? item : ", " + item;
  }
  // The advice differs because naming the remaining variants is an option only when the errors are
  // listed.
  std::string help =
      scrutinee.errors
          ? "handle every listed variant, or add a catch-all `Err(e) => ...` arm"
          : "the error type is open, so add a catch-all `Err(e) => ...` or `_ => ...` arm";
  return syntax::Diagnostic::error("non-exhaustive match: missing " + list, match_span)
      .with_help(std::move(help))
      .with_note("a quarn `match` on a Result must handle success and every failure");
}

void report_unhandled_results(const std::vector<FallibleBinding>& fallible,
                              const FlatHashSet<std::string_view>& handled,
                              std::vector<syntax::Diagnostic>& out) {
  for (const FallibleBinding& binding : fallible) {
    // The lookup goes by name alone, so one match or return of a name clears every entry that
    // carries it. `handled` has to be complete before this runs, since a name handled further down
    // in the program counts too.
    if (handled.contains(binding.name)) {
      continue;
    }
    const std::string& name = binding.name;
    // The span is that of the binding, so the error points to where the Result was bound. Each
    // remaining entry gets its own error, and nothing already in `out` is changed.
    out.push_back(
        syntax::Diagnostic::error("unhandled error: `" + name + "` has type `" +
                                      display_type(binding.type) + "` and may be an `Err`",
                                  binding.span)
            .with_help("`match " + name + " { ... }` and handle both `Ok` and `Err`, or `return " +
                       name + "` to propagate it")
            .with_note("in quarn a fallible result cannot be silently ignored"));
  }
}

}  // namespace quarn::analysis
