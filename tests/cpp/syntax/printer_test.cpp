// The canonical printer, driven through the parser: source in, canonical text out.
#include "syntax/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "syntax/parser.h"
#include "syntax/tree_dump.h"

namespace quarn::syntax {
namespace {

// The main script of `source` printed at `level`; the source must parse cleanly.
std::string printed(const std::string& source, int level = 0) {
  ParseResult parsed = parse(source);
  // EXPECT_TRUE does not stop the test on failure, and its streamed operands are evaluated only
  // when it fails. That is why diagnostics[0] is not read from an empty list here.
  EXPECT_TRUE(parsed.diagnostics.empty()) << source << "\n" << parsed.diagnostics[0].message;
  std::vector<Stmt> stmts;
  // Declarations such as flows or types are dropped here, so a source that mixes them with
  // statements prints as its statements alone.
  for (const Item& item : parsed.program.items) {
    if (const auto* stmt = std::get_if<Stmt>(&item.node)) {
      stmts.push_back(*stmt);
    }
  }
  return print_stmts(stmts, level);
}

// The rows pin what the canonical form changes. GET is left out and a lower-case post comes out as
// POST, pluck becomes map, take becomes limit, a sort without a direction gains asc, and commas
// are added between params. Statements that share a source line come out one per line, with a
// newline after the last.
TEST(Printer, Statements) {
  struct Row {
    const char* source;
    const char* text;
  };
  const Row rows[] = {
      {"fetch get api /users/{id} params { page: 1 } | sort(by: .name) -> u",
       "fetch api /users/{id} params { page: 1 } | sort(by: .name asc) -> u\n"},
      {"fetch DELETE api /users/7", "fetch DELETE api /users/7\n"},
      {"fetch post svc /u body { name: n, tags: [] } params { a: 1 b: \"x\" } -> r: Result<User, "
       "E>",
       "fetch POST svc /u body { name: n, tags: [] } params { a: 1, b: \"x\" } -> r: Result<User, "
       "E>\n"},
      {"fetch api /items | pluck(.id) | take(3) | skip(1) | reverse() | unique() | unique(by: .k)"
       " | flatten() | count() | sum() | sum(by: .n) | filter(.ok) | sort(by: .p desc)",
       "fetch api /items | map(.id) | limit(3) | skip(1) | reverse() | unique() | unique(by: .k)"
       " | flatten() | count() | sum() | sum(by: .n) | filter(.ok) | sort(by: .p desc)\n"},
      {"let a = 1 log a return a assert a == 1 using mock m lookup(id) -> user: User?",
       "let a = 1\nlog a\nreturn a\nassert a == 1\nusing mock m\nlookup(id) -> user: User?\n"},
      {"f(x) -> r: A[] | B<C, D> | E<>", "f(x) -> r: A[] | B<C, D> | E<>\n"},
      {"parallel { return }", "parallel {\n  return\n}\n"},
      {"fetch api /u/{id} | count() for id in xs  max  7 -> n: Int[] load(i)for i in [1,2]",
       "fetch api /u/{id} | count() for id in xs max 7 -> n: Int[]\nload(i) for i in [1, 2]\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(printed(row.source), row.text) << row.source;
  }
}

// Paths print as written, clauses in the fixed order body, params, headers, names that are no
// identifiers as strings; each text reads back as the same tree.
TEST(Printer, PathsClausesIndexesAndNames) {
  struct Row {
    const char* source;
    const char* text;
  };
  // The last row reads exponents and expects positional digits: 1e21 becomes a 1 followed by 21
  // zeros, and the .0 keeps it a float when it is read back.
  const Row rows[] = {
      {"fetch api /user-profiles/007/robots.txt/{ id }.json/v{v}/a%2Fb",
       "fetch api /user-profiles/007/robots.txt/{id}.json/v{v}/a%2Fb\n"},
      {"fetch api /", "fetch api /\n"},
      {"fetch put api /x headers { \"X-A\": a, Accept: \"*/*\" } params { q: 1 } body b",
       "fetch PUT api /x body b params { q: 1 } headers { \"X-A\": a, Accept: \"*/*\" }\n"},
      {"let v = xs[0][-1].name m[\"User-Agent\"] log (a + b)[1]",
       "let v = xs[0][-1].name\nm[\"User-Agent\"]\nlog (a + b)[1]\n"},
      {"log { \"User-Agent\": ua, type: r.type, \"a\\\"{{b\": 1 }",
       "log { \"User-Agent\": ua, type: r.type, \"a\\\"{{b\": 1 }\n"},
      {"log 1e21 + 2.5E-3", "log 1000000000000000000000.0 + 0.0025\n"},
  };
  for (const Row& row : rows) {
    std::string text = printed(row.source);
    EXPECT_EQ(text, row.text) << row.source;
    // Comparing dumps catches a text that looks right but groups differently, for example v{v}
    // read as two path segments instead of one segment of two parts. The dump writes the clauses
    // in an order of its own, so the reordered put row still matches.
    EXPECT_EQ(test::dump(parse(text).program), test::dump(parse(row.source).program)) << text;
  }
}

// Parentheses go when the tree is the same without them: (x * y) + z loses its pair, (a or b) and
// c keeps it. Durations are printed in milliseconds whatever their source unit, so 1hr is 60 * 60
// * 1000 = 3600000ms.
TEST(Printer, Expressions) {
  struct Row {
    const char* source;
    const char* text;
  };
  const Row rows[] = {
      {"x * (y + z)", "x * (y + z)"},
      {"(x * y) + z", "x * y + z"},
      {"(a or b) and c", "(a or b) and c"},
      {"(a < b) == (c or d)", "a < b == (c or d)"},
      {"1.5 + 2.0 + 0.1 + 1000000000000000000000.0", "1.5 + 2.0 + 0.1 + 1000000000000000000000.0"},
      {"2s + 250ms + 1hr", "2000ms + 250ms + 3600000ms"},
      {"[1, ...rest, null, true, false]", "[1, ...rest, null, true, false]"},
      {"{}", "{}"},
      {"User { id: 1, type: \"a\" }", "User { id: 1, type: \"a\" }"},
      {"$TOKEN", "$TOKEN"},
      {"xs.map(x => x.price * 2)", "xs.map(x => x.price * 2)"},
      {"f(a)(b).c", "f(a)(b).c"},
      {"\"tab\\tquote\\\" brace{{ }} back\\\\ nl\\n cr\\r\"",
       "\"tab\\tquote\\\" brace{{ }} back\\\\ nl\\n cr\\r\""},
      {"\"total: {n + 1} items\"", "\"total: {n + 1} items\""},
  };
  for (const Row& row : rows) {
    // printed works on statements, so the expression is wrapped in a log, and the expected text
    // carries the same prefix and the closing newline.
    std::string source = std::string("log ") + row.source;
    EXPECT_EQ(printed(source), "log " + std::string(row.text) + "\n") << row.source;
  }
}

// The expression of `log EXPR` in `source`, which must parse cleanly.
Expr logged_expr(const std::string& source) {
  ParseResult parsed = parse("log " + source);
  EXPECT_TRUE(parsed.diagnostics.empty()) << source << "\n" << parsed.diagnostics[0].message;
  // at and std::get throw when nothing was parsed or when the first item is no statement or no
  // log, so a bad row ends the test instead of reading a wrong node. The reference points into
  // parsed; the return copies the value out before parsed is destroyed.
  const auto& stmt = std::get<Stmt>(parsed.program.items.at(0).node);
  return std::get<Stmt::Log>(stmt.node).value;
}

// Every row is printed, the text parsed again and printed again: the second text must equal
// the first and the second tree the first, so the text keeps the grouping of the source.
TEST(Printer, ParenthesesKeepTheGrouping) {
  struct Row {
    const char* source;
    const char* text;
  };
  // Binary operators group to the left, so (x - y) - z needs no parentheses while x - (y - z)
  // does. a and (b and c) keeps its pair although the value would be the same, because the tree
  // differs. Some pairs guard a brace: after => it would open a block, after the T of a match
  // scrutinee it would be taken for the arms, and a doubled brace in a string stands for a literal
  // one.
  const Row rows[] = {
      {"-(1 + 2)", "-(1 + 2)"},
      {"-1 + 2", "-1 + 2"},
      {"x - (y - z)", "x - (y - z)"},
      {"(x - y) - z", "x - y - z"},
      {"(a or b) and c", "(a or b) and c"},
      {"a or (b and c)", "a or b and c"},
      {"a and (b and c)", "a and (b and c)"},
      {"a == (b == c)", "a == (b == c)"},
      {"(a == b) == c", "a == b == c"},
      {"(a + b) * c", "(a + b) * c"},
      {"a * (b * c)", "a * (b * c)"},
      {"not (a == b)", "not (a == b)"},
      {"(not a) == b", "not a == b"},
      {"not (a and b)", "not (a and b)"},
      {"- -x", "--x"},
      {"-(-x)", "--x"},
      {"not not x", "not not x"},
      {"-(x.y)", "-x.y"},
      {"(-x).y", "(-x).y"},
      {"(a + b).c", "(a + b).c"},
      {"(a + b)(c)", "(a + b)(c)"},
      {"(f)(x)", "f(x)"},
      {"(not f)(x)", "(not f)(x)"},
      {"(x => x + 1)(2)", "(x => x + 1)(2)"},
      {"(x => x).y", "(x => x).y"},
      {"(x => x) + 1", "(x => x) + 1"},
      {"x => (x + 1)", "x => x + 1"},
      {"1 + (x => x)", "1 + (x => x)"},
      {"-(x => x)", "-(x => x)"},
      {"x => y => x + y", "x => y => x + y"},
      {"f(x => x, y => y)", "f(x => x, y => y)"},
      {"[a - (b - c), { k: (x => x) }]", "[a - (b - c), { k: x => x }]"},
      {"(match r { Ok(v) => v, _ => 0 }) + 1", "match r {\n  Ok(v) => v\n  _ => 0\n} + 1"},
      {"match (T { a: 1 }) { _ => 0 }", "match (T { a: 1 }) {\n  _ => 0\n}"},
      {"match a + (T { a: 1 }).a { _ => 0 }", "match (a + T { a: 1 }.a) {\n  _ => 0\n}"},
      {"match r { A => ({ a: 1 }), _ => ({}) then retry }",
       "match r {\n  A => ({ a: 1 })\n  _ => ({}) then retry\n}"},
      {"match { a: 1 } { _ => 0 }", "match { a: 1 } {\n  _ => 0\n}"},
      {"\"n = {({ a: 1 }).a}\"", "\"n = {({ a: 1 }.a)}\""},
      {"\"r = {({ a: 1 })}\"", "\"r = {({ a: 1 })}\""},
      {"\"{-(a - b)}\"", "\"{-(a - b)}\""},
      {"1.0 == 1", "1.0 == 1"},
      {"xs.map(x => x.price * (1 - rate))", "xs.map(x => x.price * (1 - rate))"},
  };
  for (const Row& row : rows) {
    Expr first = logged_expr(row.source);
    std::string text = print_expr(first);
    EXPECT_EQ(text, row.text) << row.source;
    // This second parse also reports a failure when the printed text is not valid source, with
    // that text in the message.
    Expr second = logged_expr(text);
    EXPECT_EQ(test::dump(second), test::dump(first)) << row.source;
    EXPECT_EQ(print_expr(second), text) << row.source;
  }
}

// One level is two spaces. A block's opening and closing lines sit at the given level and its
// statements one deeper, so from level 1 the inner log lands at six spaces.
TEST(Printer, IndentationOfBlocksAndMatches) {
  EXPECT_EQ(printed("parallel { fetch a /x -> x parallel { log 1 } }", 1),
            "  parallel {\n    fetch a /x -> x\n    parallel {\n      log 1\n    }\n  }\n");
  // A match in an expression statement follows the statement's level; a let's value is
  // always printed at level 0.
  EXPECT_EQ(printed("match r { Ok(u) => u, Err(NotFound) => { log 1 } _ => retry }", 1),
            "  match r {\n    Ok(u) => u\n    Err(NotFound) => {\n      log 1\n    }\n"
            "    _ => retry\n  }\n");
  EXPECT_EQ(printed("let v = match r { E(a, _) => wait(2s) then notify(a) then retry }", 2),
            "    let v = match r {\n  E(a, _) => wait(2000ms) then notify(a) then retry\n}\n");
}

// These nodes are built by hand instead of parsed, so the printers for single nodes are reached
// without a surrounding statement.
TEST(Printer, Standalone) {
  EXPECT_EQ(print_path(Path{}), "/");
  Pattern pattern{Pattern::Variant{"Err", {Pattern{Pattern::Bind{"e"}, {}}}}, {}};
  EXPECT_EQ(print_pattern(pattern), "Err(e)");
  // Suffixes are written from the inside out: T, then [] for the list, then ? for the optional
  // around it.
  TypeRef optional_list{TypeRef::Optional{TypeRef{TypeRef::List{TypeRef{TypeRef::Named{"T"}}}}}};
  EXPECT_EQ(print_type(optional_list), "T[]?");
  // Negative zero compares equal to 0.0, so a printer that looked for value < 0 would lose the
  // sign.
  Expr negative_zero{Expr::Float{-0.0}, {}};
  EXPECT_EQ(print_expr(negative_zero), "-0.0");
}

}  // namespace
}  // namespace quarn::syntax
