// The checker on programs built directly as trees, independent of the parser: one program per
// rule family, compared by message.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "analysis/checker.h"

namespace quarn::analysis {
namespace {

using namespace syntax;

// Hand-built syntax trees go through check_program, and the resulting messages are compared as an
// ordered list. Small factories make the expressions, types, patterns and top-level items, take
// their parts by value, move them into nodes and leave source spans empty. A test pushes the items
// in program order, which matters because later items refer to earlier names and the findings
// follow that order.
Expr var(std::string name) {
  return Expr{Expr::Var{std::move(name)}, {}};
}
Expr field(Expr object, std::string name) {
  return Expr{Expr::Field{std::move(object), std::move(name)}, {}};
}
TypeRef named(std::string name) {
  return TypeRef{TypeRef::Named{std::move(name)}};
}
TypeRef result_of(TypeRef success, TypeRef errors) {
  return TypeRef{TypeRef::Generic{"Result", {std::move(success), std::move(errors)}}};
}
Item stmt(Stmt::Node node) {
  return Item{Stmt{std::move(node), {}}};
}
Item log(Expr value) {
  return stmt(Stmt::Log{std::move(value)});
}
Item fetch(std::string endpoint, std::string bind, std::optional<TypeRef> type) {
  FetchStmt fetch;
  fetch.endpoint = std::move(endpoint);
  fetch.bind = Binding{std::move(bind), {}, std::move(type)};
  return stmt(std::move(fetch));
}
// Fields stay in the order given and repeats are kept, so a test can build a record that declares
// the same field twice.
Item record_type(std::string name, std::vector<std::pair<std::string, TypeRef>> fields) {
  TypeDecl decl{std::move(name), {}, false, {}, {}};
  // Binding by reference lets each type be moved out of the by-value parameter, while the field
  // name is copied.
  for (auto& [field_name, type] : fields) {
    decl.fields.push_back(FieldDecl{field_name, std::move(type), std::nullopt, {}});
  }
  return Item{std::move(decl)};
}
Item endpoint(std::string name) {
  return Item{EndpointDecl{std::move(name), {}, {}, {}}};
}
Pattern variant(std::string name, std::vector<Pattern> args = {}) {
  return Pattern{Pattern::Variant{std::move(name), std::move(args)}, {}};
}
Pattern bind(std::string name) {
  return Pattern{Pattern::Bind{std::move(name)}, {}};
}
Expr match(Expr scrutinee, std::vector<std::pair<Pattern, Expr>> arms) {
  Expr::MatchExpr match{std::move(scrutinee), {}};
  for (auto& [pattern, body] : arms) {
    match.arms.push_back(MatchArm{std::move(pattern), ArmBody{ArmBody::ExprBody{body}}, {}});
  }
  return Expr{std::move(match), {}};
}

// Only the message text is kept, so help texts and spans play no part in these comparisons.
std::vector<std::string> messages(const Program& program) {
  std::vector<std::string> out;
  for (const Diagnostic& diagnostic : check_program(program).diagnostics) {
    out.push_back(diagnostic.message);
  }
  return out;
}

TEST(CheckerModel, NamesFieldsResultsAndSecrets) {
  Program program;
  program.items.push_back(record_type(
      "User", {{"name", named("String")}, {"name", named("Int")}, {"password", named("Secret")}}));
  program.items.push_back(endpoint("Api"));
  // The endpoint `Apii` is undeclared, yet `r` still gets its written type, which is why the next
  // read of `r.name` is reported against a `Result`.
  program.items.push_back(fetch(
      "Apii", "r", result_of(named("User"), TypeRef{TypeRef::Union{{named("A"), named("B")}}})));
  program.items.push_back(log(field(var("r"), "name")));
  program.items.push_back(fetch("Api", "user", named("User")));
  program.items.push_back(log(field(var("usr"), "name")));
  program.items.push_back(log(field(var("user"), "nme")));
  program.items.push_back(log(var("user")));
  program.items.push_back(log(field(var("user"), "password")));
  // `s` is never matched, so it ends up in the last finding. `r` is matched below and is not
  // reported as unhandled.
  program.items.push_back(fetch("Api", "s", result_of(named("User"), named("E"))));
  // `Ok(u)` binds a `User`, so `u.x` is an unknown field. The `Err` arm covers `A` out of `A | B`,
  // which leaves `Err(B)` missing. The bare `u` in that arm draws no finding.
  program.items.push_back(log(match(var("r"), {{variant("Ok", {bind("u")}), field(var("u"), "x")},
                                               {variant("Err", {variant("A")}), var("u")}})));
  EXPECT_EQ(messages(program),
            (std::vector<std::string>{
                "duplicate field `name` in `User`",
                "unknown endpoint `Apii`",
                "cannot read field `name` \u2014 `r` is a `Result<User, A | B>`",
                "unknown variable `usr`",
                "no field `nme` on type `User`",
                "value `user` carries the secret field `password` and must not appear in a log "
                "statement",
                "secret value `password` must not appear in a log statement",
                "no field `x` on type `User`",
                "non-exhaustive match: missing Err(B)",
                "unhandled error: `s` has type `Result<User, ?>` and may be an `Err`",
            }));
}

TEST(CheckerModel, ResultListsNamesInDeclarationOrder) {
  Program program;
  program.items.push_back(endpoint("b"));
  program.items.push_back(record_type("T", {}));
  program.items.push_back(endpoint("a"));
  // The repeat of `b` must neither add a second entry nor move the first, so the expected list is
  // `b`, `a`.
  program.items.push_back(endpoint("b"));
  CheckResult result = check_program(program);
  EXPECT_EQ(result.endpoint_names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(result.type_names, (std::vector<std::string>{"T"}));
  EXPECT_EQ(result.types.count("T"), 1u);
}

}  // namespace
}  // namespace quarn::analysis
