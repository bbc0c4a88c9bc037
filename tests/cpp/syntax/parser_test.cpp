// Parser: trees (as S-expression dumps), diagnostics with their spans, recovery, and spans of
// nodes.
#include "syntax/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "syntax/tree_dump.h"

namespace quarn::syntax {
namespace {

using test::dump;

// "message @start..end" per diagnostic, one per line.
std::string errors_of(const ParseResult& result) {
  // Spans print as half-open byte ranges. An empty result means that the parse had no diagnostics,
  // and expect_trees relies on that.
  std::string out;
  for (const Diagnostic& d : result.diagnostics) {
    if (!out.empty()) {
      out += '\n';
    }
    out += d.message + " @" + std::to_string(d.span.start) + ".." + std::to_string(d.span.end);
  }
  return out;
}

struct TreeRow {
  const char* text;
  const char* tree;  // items joined by line feeds
};

// For valid programs only: a row fails if its parse reports anything, even when the tree matches.
// A failing row does not stop the ones after it.
void expect_trees(const std::vector<TreeRow>& rows) {
  for (const TreeRow& row : rows) {
    ParseResult result = parse(row.text);
    EXPECT_EQ(errors_of(result), "") << "text: " << row.text;
    EXPECT_EQ(dump(result.program), row.tree) << "text: " << row.text;
  }
}

TEST(Parser, Expressions) {
  // Precedence rises from `or` through `and`, `not`, comparison, sum and product to unary minus
  // and then the postfix forms, so `-x.y` negates the field. Binary operators group to the left,
  // comparisons included: `a == b == c` is `(a == b) == c`. Nothing needs to separate two items,
  // so `f() g(a, b,)` is two calls, and a trailing comma is accepted. A keyword such as `type` may
  // name a record field.
  expect_trees({
      {"1 + 2 * 3", "Add(1, Mul(2, 3))"},
      {"1 - 2 - 3", "Sub(Sub(1, 2), 3)"},
      {"not a and b", "And(Not(a), b)"},
      {"-x.y", "Neg(Field(x, y))"},
      {"a == b == c", "Eq(Eq(a, b), c)"},
      {"a < b <= c > d >= e", "Ge(Gt(Le(Lt(a, b), c), d), e)"},
      {"a or b and c != d + e * -f", "Or(a, And(b, Ne(c, Add(d, Mul(e, Neg(f))))))"},
      {"a * b + c or d", "Or(Add(Mul(a, b), c), d)"},
      {"not not -x", "Not(Not(Neg(x)))"},
      {"(1 + 2) * 3", "Mul(Add(1, 2), 3)"},
      {"f(a)(b).c", "Field(Call(Call(f, a), b), c)"},
      {"f() g(a, b,)", "Call(f)\nCall(g, a, b)"},
      {"x => x.id", "Lambda(x, Field(x, id))"},
      {"map(x => x.price * 2)", "Call(map, Lambda(x, Mul(Field(x, price), 2)))"},
      {"[1, 2, ...rest,] []", "[1, 2, ...rest]\n[]"},
      {"{} { a: 1, type: 2, }", "Rec{}\nRec{a: 1, type: 2}"},
      {"User { id: 1 }", "Rec User{id: 1}"},
      {".name 1.5 250ms true false null $TOKEN", ".name\n1.5f\n250ms\ntrue\nfalse\nnull\n$TOKEN"},
  });
}

TEST(Parser, StringLiterals) {
  // Doubled braces stand for one brace and a lone `}` is literal text, so the `}}}` in `a}b}}}`
  // yields `}}`. Inside an interpolation braces nest instead: the `}}` in `{ {a: {b: 1}}.a }`
  // closes two records. An unknown escape such as `\q` keeps its letter, and `\{` gives a brace
  // without opening an interpolation. No empty text part is stored around `{x}`, while an empty
  // literal does hold one.
  expect_trees({
      {R"("")", R"(Str(""))"},
      {R"("a{{b}}c")", R"(Str("a{b}c"))"},
      {R"("a}b}}}")", R"(Str("a}b}}"))"},
      {R"("total: {n} items")", R"(Str("total: ", n, " items"))"},
      {R"("{x}")", "Str(x)"},
      {R"("{a}{b}")", "Str(a, b)"},
      {R"("\n\t\r\q\"\\\{x")", "Str(\"\n\t\rq\"\\{x\")"},
      {R"("{ {a: {b: 1}}.a }")", "Str(Field(Rec{a: Rec{b: 1}}, a))"},
      {R"("{ User { id: 1 } }")", "Str(Rec User{id: 1})"},
      {R"("é{x}é")", R"(Str("é", x, "é"))"},
  });
  // An unterminated literal: the interpolation runs to the end of it, and a final lone
  // backslash is dropped.
  ParseResult open = parse(R"("{abc)");
  EXPECT_EQ(dump(open.program), "Str(abc)");
  ParseResult backslash = parse("\"ab\\");
  EXPECT_EQ(dump(backslash.program), R"(Str("ab"))");
  // The four bytes are the quote, `ab` and the backslash. The span covers them although the
  // backslash is missing from the value.
  EXPECT_EQ(errors_of(backslash), "unterminated string literal @0..4");
}

TEST(Parser, InterpolationsCarrySourcePositions) {
  // The `é` takes two bytes, so the span of the `x` after it is right only if offsets count bytes
  // from the start of the program, not characters or positions within the literal.
  std::string text = R"(log "total: {count + 1} é{x}")";
  ParseResult result = parse(text);
  // The accesses below index and unpack the tree without checks, so a failed parse has to end the
  // test here.
  ASSERT_EQ(errors_of(result), "");
  const auto& log = std::get<Stmt::Log>(std::get<Stmt>(result.program.items[0].node).node);
  const auto& parts = std::get<Expr::Str>(log.value.node).parts;
  // The parts are `total: `, the sum, ` é` and `x`, which puts the interpolations at indexes 1 and
  // 3.
  ASSERT_EQ(parts.size(), 4u);
  const Expr& sum = *std::get<StrPart::Interp>(parts[1].node).expr;
  // The search finds the `1` before the closing brace, and adding 1 gives the exclusive end of the
  // sum.
  EXPECT_EQ(sum.span, (Span{text.find("count"), text.find("1}") + 1}));
  const Expr& x = *std::get<StrPart::Interp>(parts[3].node).expr;
  EXPECT_EQ(x.span, (Span{text.find("x}"), text.find("x}") + 1}));
  EXPECT_EQ(log.value.span, (Span{4, text.size()}));
}

TEST(Parser, MatchArmsAndPatterns) {
  // Commas between arms are optional. A bare lower-case name in a pattern binds a value and an
  // upper-case one is matched as a name, but before parentheses the case does not matter:
  // `lower(x)` is a named pattern with a binding inside. Steps joined by `then` are collected in
  // front of the final `retry`, so `wait(2s) then retry` becomes one Retry holding a 2000 ms wait.
  // The ban on records in the scrutinee ends at the arms, which is why `y { }` is a record in the
  // last row.
  expect_trees({
      {"match r { _ => 0 }", "Match(r; _ => 0)"},
      {"match r { Ok(x) => x, Err(NotFound) => 0 Err(e) => { log e } }",
       "Match(r; Ok(Bind(x)) => x; Err(NotFound) => 0; Err(Bind(e)) => {Log(e)})"},
      {"match r { Err(A, _, e,) => 1 lower(x) => 2 Upper => 3 }",
       "Match(r; Err(A, _, Bind(e)) => 1; lower(Bind(x)) => 2; Upper => 3)"},
      {"match r { RateLimit => wait(2s) then retry, ServerError => retry "
       "Timeout => notify(ops) then wait(1s) then retry }",
       "Match(r; RateLimit => Retry(Wait(2000ms)); ServerError => Retry(); "
       "Timeout => Retry(Call(notify, ops), Wait(1000ms)))"},
      // The scrutinee reads `status {` as a name and the arms; brackets allow records again.
      {"match status { A => 1 }", "Match(status; A => 1)"},
      {"match (User { id: 1 }) { _ => 0 }", "Match(Rec User{id: 1}; _ => 0)"},
      {"match f(User {}) { _ => 0 }", "Match(Call(f, Rec User{}); _ => 0)"},
      {"match [User {}] { _ => 0 }", "Match([Rec User{}]; _ => 0)"},
      {"match { a: u } { _ => 0 }", "Match(Rec{a: u}; _ => 0)"},
      {"match a.b { _ => x => y { } }", "Match(Field(a, b); _ => Lambda(x, Rec y{}))"},
  });
}

TEST(Parser, Statements) {
  // Statements need no separator or line break, so where one ends is decided by what can follow
  // it. A `return` before `}` or at the end of input has no value.
  expect_trees({
      {"let x = 1 log x assert x == 1 return x", "Let(x, 1)\nLog(x)\nAssert(Eq(x, 1))\nReturn(x)"},
      {"return", "Return()"},
      {"flow f() { return } flow g() { return 1 }", "Flow(f() {Return()})\nFlow(g() {Return(1)})"},
      {"using mock happy", "UsingMock(happy)"},
      {"lookup(id) -> user: User", "Call(lookup, id) -> user: User"},
      {"parallel { fetch a /x -> x  fetch b /y -> y }",
       "Parallel{Fetch(GET a /x -> x); Fetch(GET b /y -> y)}"},
  });
}

TEST(Parser, Fetches) {
  // The dump shows the normalised form. A missing method becomes GET and a written one is
  // upper-cased; `take` becomes Limit, `pluck` becomes Map, and `asc` leaves no mark because
  // ascending is the default. In `fetch GET /x` the word is the endpoint's name, hence GET twice.
  // A trailing slash is dropped from a path unless the path is just `/`, and `007` keeps its zeros
  // because segments are text.
  expect_trees({
      {"fetch api /users", "Fetch(GET api /users)"},
      {"fetch post api /users body { name: n } -> created",
       "Fetch(POST api /users body Rec{name: n} -> created)"},
      {"fetch api /users params { page: 2 limit: 10 }",
       "Fetch(GET api /users params{page: 2, limit: 10})"},
      {"fetch api /x params { type: 1, in: 2, }", "Fetch(GET api /x params{type: 1, in: 2})"},
      {"fetch api /users | filter(.active) | sort(by: .name desc) | take(5) -> top: User[]",
       "Fetch(GET api /users | Filter(.active) | Sort(.name desc) | Limit(5) -> top: "
       "List(User))"},
      {"fetch api /x | map(.a) | pluck(.b) | limit(1) | skip(2) | reverse() | unique() "
       "| unique(by: .id) | flatten() | count() | sum() | sum(by: .n) | sort(by: .a asc)",
       "Fetch(GET api /x | Map(.a) | Map(.b) | Limit(1) | Skip(2) | Reverse() | Unique() "
       "| Unique(.id) | Flatten() | Count() | Sum() | Sum(.n) | Sort(.a))"},
      // A method word is a method only when the endpoint's name follows it.
      {"fetch GET /x", "Fetch(GET GET /x)"},
      {"fetch get api /x", "Fetch(GET api /x)"},
      {"fetch Delete api /users/{id}/42/007/", "Fetch(DELETE api /users/{id}/42/007)"},
      {"fetch options api / fetch patch x /y", "Fetch(OPTIONS api /)\nFetch(PATCH x /y)"},
      {"fetch put api /a body x params { a: 1 } | count() -> n: Int",
       "Fetch(PUT api /a body x params{a: 1} | Count() -> n: Int)"},
  });
}

// `for NAME in EXPR [max N]` after a fetch's last clause or pipeline, or after a flow call;
// `for` and `max` stay ordinary names everywhere else.
TEST(Parser, FanOuts) {
  // The fan-out stands after the pipeline and before the `->` binding. Its source is a full
  // expression, such as `page.ids` or a list, but the limit is a bare integer literal, and 0 is
  // accepted at this stage. Once a binding has closed the fetch, `for(r)` on the next line is an
  // ordinary call.
  expect_trees({
      {"fetch api /users/{id} for id in ids max 100 -> users: User[]",
       "Fetch(GET api /users/{id} ForEach(id in ids max 100) -> users: List(User))"},
      {"fetch api /u/{i} params { a: i } | count() for i in page.ids\nlog 1",
       "Fetch(GET api /u/{i} params{a: i} | Count() ForEach(i in Field(page, ids)))\nLog(1)"},
      {"load_user(id) for id in [1, 2] max 0 -> profiles",
       "Call(load_user, id) ForEach(id in [1, 2] max 0) -> profiles"},
      {"let for = 1 let max = for log max", "Let(for, 1)\nLet(max, for)\nLog(max)"},
      {"fetch api /x -> r\nfor(r)", "Fetch(GET api /x -> r)\nCall(for, r)"},
  });
  struct Row {
    const char* text;
    const char* errors;
  };
  // The limit is not parsed as an expression, so `-1` fails at its minus sign and `n` at the name.
  // Each mistake gives one diagnostic, placed on the token found instead.
  const Row rows[] = {
      {"f(x) for x ids", "expected `in`, found `ids` @11..14"},
      {"f(x) for x in xs max -1", "`max` takes a whole number written as it is, found `-` @21..22"},
      {"f(x) for x in xs max n", "`max` takes a whole number written as it is, found `n` @21..22"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errors_of(parse(row.text)), row.errors) << "text: " << row.text;
  }
}

// A path is read as written: literal text runs to white space or one of / { } ? # | , ( ) [ ] "
// or an arrow, and may mix with `{expr}` parts inside one segment.
TEST(Parser, PathsAsWritten) {
  // A segment that mixes text and expressions is dumped in brackets with its parts split by `|`,
  // as in `[{name}|.json]`; a segment of one part has no brackets. Ordinary token rules do not
  // apply inside a path: `v1.2` is not split at its dot, `2fa` is no number followed by a name,
  // and `type` is no keyword. Comments still win, so `/a//b` ends after `/a`.
  expect_trees({
      {"fetch api /user-profiles -> r", "Fetch(GET api /user-profiles -> r)"},
      {"fetch api /robots.txt fetch api /v1.2/type/test/2fa/~me",
       "Fetch(GET api /robots.txt)\nFetch(GET api /v1.2/type/test/2fa/~me)"},
      {"fetch api /items/007", "Fetch(GET api /items/007)"},
      {"fetch api /a!*+;=:@&'%2F-._~", "Fetch(GET api /a!*+;=:@&'%2F-._~)"},
      {"fetch api /files/{name}.json", "Fetch(GET api /files/[{name}|.json])"},
      {"fetch api /v{version}/users", "Fetch(GET api /[v|{version}]/users)"},
      {"fetch api /{a}-{b}/x", "Fetch(GET api /[{a}|-|{b}]/x)"},
      // What ends a path starts what follows it.
      {"fetch api /x|count()", "Fetch(GET api /x | Count())"},
      {"fetch api /x->r", "Fetch(GET api /x -> r)"},
      {"parallel { fetch api /x}", "Parallel{Fetch(GET api /x)}"},
      {"fetch api /x // a comment\nfetch api /a//b", "Fetch(GET api /x)\nFetch(GET api /a)"},
      {"fetch api /caf\xc3\xa9/a$b<c", "Fetch(GET api /caf\xc3\xa9/a$b<c)"},
      {"mock m { GET /user-profiles/{id}.json -> 1 }",
       "Mock(m; GET /user-profiles/[{id}|.json] -> 1)"},
      {"server s { route GET /v1.2/{id} -> 1 }", "Server(s;  Route(GET /v1.2/{id} {Return(1)}))"},
  });
}

TEST(Parser, PathMistakes) {
  struct Row {
    const char* text;
    const char* errors;
  };
  // The span starts at the offending mark and covers the text after it. In the first row the path
  // begins at byte 10 and `/search` takes seven bytes, so `?q=1` is 17..21. An expression missing
  // at the end of input gets an empty span.
  const Row rows[] = {
      {"fetch api /search?q=1 -> r", "a path cannot hold a query string @17..21"},
      {"fetch api /page#top", "a path cannot hold a fragment @15..19"},
      // A byte that is no token is part of a path, not a lexical error.
      {"fetch api /a#", "a path cannot hold a fragment @12..13"},
      {"fetch api /{", "expected an expression, found end of input @12..12"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errors_of(parse(row.text)), row.errors) << "text: " << row.text;
  }
}

// The clauses of a fetch come in any order, each once; a name and `{` on the fetch's line that
// is no clause is an error rather than a statement of its own.
TEST(Parser, FetchClauses) {
  // The dump prints body, params and headers in that order whatever the source order, and an empty
  // clause leaves no trace. After a binding the clause words lose their role when no `{` follows,
  // so a final `headers` reads as a name. A `parallel {` after a binding starts a nested block and
  // is not taken for an unknown clause.
  expect_trees({
      {"fetch post api /x params { a: 1 } body { b: 2 }",
       "Fetch(POST api /x body Rec{b: 2} params{a: 1})"},
      {"fetch post api /x headers { Accept: \"text/plain\", \"X-Trace-Id\": id, type: t } body b",
       "Fetch(POST api /x body b headers{Accept: Str(\"text/plain\"), X-Trace-Id: id, type: t})"},
      {"fetch api /x headers {} params {}", "Fetch(GET api /x)"},
      // Like `body` and `params`, a `headers` clause may stand on the next line.
      {"fetch api /x\nheaders { a: 1 } -> h", "Fetch(GET api /x headers{a: 1} -> h)"},
      {"let headers = 1 fetch api /x -> r headers",
       "Let(headers, 1)\nFetch(GET api /x -> r)\nheaders"},
      {"parallel { fetch a /x -> x parallel { log 1 } }",
       "Parallel{Fetch(GET a /x -> x); Parallel{Log(1)}}"},
  });
  struct Row {
    const char* text;
    const char* errors;
  };
  // A repeated or misplaced clause is reported at its own keyword, not at the earlier one: the
  // second `params` of the first row starts at byte 29. Clauses may not follow the pipeline or the
  // binding, and the message says which of the two was passed.
  const Row rows[] = {
      {"fetch api /x params { a: 1 } params { b: 2 }",
       "the `params` clause is written twice in one fetch @29..35"},
      {"fetch post api /x body 1 headers { a: 1 } body 2",
       "the `body` clause is written twice in one fetch @42..46"},
      {"fetch api /x header { a: 1 }", "unknown fetch clause `header` @13..19"},
      {"fetch post api /x { a: 1 }", "unexpected `{` after the path of a fetch @18..19"},
      {"fetch api /x | count() body { a: 1 }",
       "the `body` clause must come before the pipeline @23..27"},
      {"fetch api /x -> r params { a: 1 }",
       "the `params` clause must come before the binding @18..24"},
      {"fetch api /x headers { \"a{b}\": 1 }", "a name cannot hold an interpolation @23..29"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errors_of(parse(row.text)), row.errors) << "text: " << row.text;
  }
}

// `[` right after an expression indexes it; after white space it opens a list, as before.
TEST(Parser, IndexingAndNames) {
  // White space decides between an index and a new list: `f()[0] [1]` is an indexed call and then
  // a list of its own. After a dot, keywords are plain field names. Quoted field names are
  // decoded, so `a\"b` names the field `a"b`. An exponent needs digits, which splits `2e` into 2
  // and a name. A float out of range becomes infinity or 0 without a diagnostic.
  expect_trees({
      {"xs[0] xs[-1] m[\"User-Agent\"]",
       "Index(xs, 0)\nIndex(xs, Neg(1))\nIndex(m, Str(\"User-Agent\"))"},
      {"a.b[0].c[1][2]", "Index(Index(Field(Index(Field(a, b), 0), c), 1), 2)"},
      {"f()[0] [1]", "Index(Call(f), 0)\n[1]"},
      {"x.match r.type", "Field(x, match)\nField(r, type)"},
      {".in", ".in"},
      {"{ \"User-Agent\": ua, type: 1, \"a\\\"b\": 2 }", "Rec{User-Agent: ua, type: 1, a\"b: 2}"},
      {"type H { \"User-Agent\": String, \"x-rate\": Int? }",
       "Type(H; User-Agent: String; x-rate: Opt(Int))"},
      {"1e21 2.5E-3 1e+2 7e0", "1000000000000000000000f\n0.0025f\n100f\n7f"},
      {"2e 1e400 1e-400", "2\ne\ninff\n0f"},
  });
}

TEST(Parser, Types) {
  // Suffixes apply from left to right and bind tighter than `|`: `T[]?[]` is a list of optional
  // lists of T, and `A[] | B? | C` is a union of three types. Type arguments may be empty or end
  // in a comma.
  expect_trees({
      {"f() -> r: Result<User, NotFound>", "Call(f) -> r: Result<User, NotFound>"},
      {"f() -> r: A[] | B? | C", "Call(f) -> r: Union(List(A), Opt(B), C)"},
      {"f() -> r: T[]?[]", "Call(f) -> r: List(Opt(List(T)))"},
      {"f() -> r: Map<> g() -> s: A<B<C>[],>", "Call(f) -> r: Map<>\nCall(g) -> s: A<List(B<C>)>"},
      // `[` starts a suffix only when `]` follows, so a list can open the next statement.
      {"f() -> r: User [1]", "Call(f) -> r: User\n[1]"},
  });
}

TEST(Parser, Declarations) {
  // Fields may be separated by a comma or by nothing. A test's description is kept as written, so
  // `{x}` and `\n` are neither interpolated nor decoded. The methods of mocks and routes keep
  // their source case, unlike those of a fetch, which is why `post` stays lower-case here. A
  // server's settings are dumped before its routes even when they are written after them. Keywords
  // such as `type` and `route` can name endpoint settings.
  expect_trees({
      {"type User { name: String  age: Int where (>= 0), tags: String[] }",
       "Type(User; name: String; age: Int where(>= 0); tags: List(String))"},
      {"type api.User { }", "Type(User; )"},
      {"contract C { name: String where (length in 1..50) n: Int where (length != 3) }",
       "Contract(C; name: String where(length in 1..50); n: Int where(length != 3))"},
      {"flow f(a: Int, b: String,) -> Int { return a }",
       "Flow(f(a: Int, b: String) -> Int {Return(a)})"},
      {"flow g() budget(requests: 3, parallel: 2, hops: 1,) { }",
       "Flow(g() budget( requests=3 parallel=2 hops=1 ) {})"},
      {"flow h() budget() { }", "Flow(h() budget( ) {})"},
      {"endpoint api { timeout: 5s auth: bearer $T }",
       "Endpoint(api; timeout: 5000ms; auth: bearer $T)"},
      {"endpoint api { base: \"u\" retry: 3 type: x route: 1 }",
       "Endpoint(api; base: Str(\"u\"); retry: 3; type: x; route: 1)"},
      {"mock happy { GET /users -> [] post /users/{id} -> { ok: true } }",
       "Mock(happy; GET /users -> []; post /users/{id} -> Rec{ok: true})"},
      {R"(test "works {x}\n" { assert true })", R"(Test("works {x}\n" {Assert(true)}))"},
      {"server s { port: 8080 route GET /x -> 1 route post /y budget(requests: 1) -> "
       "{ return 2 } host: \"h\" }",
       "Server(s; port: 8080; host: Str(\"h\") Route(GET /x {Return(1)}) "
       "Route(post /y budget( requests=1 ) {Return(2)}))"},
  });
}

// Each row: a program, its diagnostics, and what survives recovery.
TEST(Parser, DiagnosticsAndRecovery) {
  // The tree column is as important as the errors: it shows which items survive and that a broken
  // one leaves no partial node, apart from errors the parser can repair on the spot.
  struct Row {
    const char* text;
    const char* errors;
    const char* tree;
  };
  // After an error the current item is dropped and parsing resumes at a later token that can start
  // one. In the third row the flows `a` and `c` each cost one diagnostic and `b` survives.
  // Recovery may resume inside the broken item, so `return let }` reports both the `let` and the
  // name missing after it. A repeated budget field is reported but kept, with the later value. For
  // `budget(request: x)` the bad value is reported and the unknown name is not, because the value
  // is checked first.
  const Row rows[] = {
      {"", "", ""},
      {"} let x = 1", "expected an expression, found `}` @0..1", "Let(x, 1)"},
      {"flow a( { } flow b() { } flow c() { x( }",
       "expected an identifier, found `{` @8..9\nexpected an expression, found `}` @39..40",
       "Flow(b() {})"},
      {"flow f() budget(requests: -1) { }",
       "a budget value must be a non-negative integer (e.g. `requests: 3`) @26..27", ""},
      {"flow f() budget(request: 3) { }",
       "unknown budget field `request` (expected `requests`, `parallel`, or `hops`) @16..23", ""},
      {"flow f() budget(request: x) { }",
       "a budget value must be a non-negative integer (e.g. `requests: 3`) @25..26", ""},
      {"test { } log 1", "expected a test description string after `test` @5..6", "Log(1)"},
      {"fetch api /items | frobnicate(1)",
       "unknown pipeline operator `frobnicate` (expected filter, map, sort, limit/take, skip, "
       "pluck, reverse, unique, flatten, count or sum) @19..29",
       ""},
      {"fetch api /items | count", "expected `(`, found end of input @24..24", ""},
      {"fetch api /items | count(x)", "expected `)`, found `x` @25..26", ""},
      {"fetch api /items | sort(.a)", "expected `by`, found `.` @24..25", ""},
      {"fetch api users", "expected a route path starting with `/` @10..15", ""},
      {"flow f() { return let }",
       "expected an expression, found `let` @18..21\nexpected an identifier, found `}` @22..23",
       ""},
      {"using happy", "expected `mock`, found `happy` @6..11", ""},
      {"match r { Err(e) => wait(1s) retry }", "expected `then`, found `retry` @29..34", ""},
      {"match r { NotFound => fallback then other }", "expected `retry` after `then` @36..41", ""},
      {"f(", "expected `)`, found end of input @2..2", ""},
      {"{ a: 1 ", "expected `}`, found end of input @7..7", ""},
      {"x.)", "expected a name, found `)` @2..3", ""},
      {"flow g() budget(requests: 3, requests: 5) { }",
       "budget field `requests` is given twice; the later value counts @29..37",
       "Flow(g() budget( requests=5 ) {})"},
      {"type T { a: Int where (x > 1) }",
       "expected a comparison operator (`>`, `<=`, `==`, ...) @23..24", ""},
      {"let = 1 log 2", "expected an identifier, found `=` @4..5", "Log(2)"},
      {"endpoint api { base: } let y = 2", "expected an expression, found `}` @21..22",
       "Let(y, 2)"},
      {"route", "expected an expression, found `route` @0..5", ""},
      {"endpoint", "expected an identifier, found end of input @8..8", ""},
      {"mock m { GET /x [] }", "expected `->`, found `[` @16..17", ""},
      {"server s { route GET /x { } }", "expected `->`, found `{` @24..25", ""},
      {"fetch api /x params { a 1 }", "expected `:`, found an integer @24..25", ""},
      // The lexer's diagnostics come first.
      {"# }", "unexpected character `#` @0..1\nexpected an expression, found `}` @2..3", ""},
      // A broken interpolation costs one diagnostic over the whole literal, and the string
      // is still produced; the inner lexer's and parser's own diagnostics are dropped.
      {R"(log "{1 +}")", "invalid interpolation `{1 +}` in string literal @4..11",
       R"(Log(Str("")))"},
      {R"(log "a{x y}b")", "invalid interpolation `{x y}` in string literal @4..13",
       R"(Log(Str("a", "b")))"},
      {R"(log "{}{#}")",
       "invalid interpolation `{}` in string literal @4..11\n"
       "invalid interpolation `{#}` in string literal @4..11",
       R"(Log(Str("")))"},
  };
  for (const Row& row : rows) {
    ParseResult result = parse(row.text);
    // Comparing the joined list also fixes the number and order of diagnostics, so a follow-up
    // error caused by poor recovery fails the row.
    EXPECT_EQ(errors_of(result), row.errors) << "text: " << row.text;
    EXPECT_EQ(dump(result.program), row.tree) << "text: " << row.text;
  }
}

TEST(Parser, NodeSpans) {
  std::string text =
      "flow f() budget(hops: 1) { fetch api /a/{id} | count() -> n "
      "match r { A => 1 + -2, _ => g(x) } } server s { route GET /q -> (y) }";
  ParseResult result = parse(text);
  // The checks below unpack nodes by index and type, so they need a program that parsed
  // completely.
  ASSERT_EQ(errors_of(result), "");
  // Gives the span from the first occurrence of `from` to the end of the first `to` at or after
  // it. Both searches take the first match, so a short target needs context: `at("n match", "n")`
  // picks the bound name rather than an earlier `n`. Changing the text can silently move a match.
  auto at = [&](std::string_view from, std::string_view to) {
    std::size_t start = text.find(from);
    return Span{start, text.find(to, start) + to.size()};
  };
  const auto& flow = std::get<FlowDecl>(result.program.items[0].node);
  EXPECT_EQ(flow.span, at("flow", "} }"));
  EXPECT_EQ(flow.name_span, at("f(", "f"));
  EXPECT_EQ(flow.budget->span, at("budget", ")"));
  // The block includes both of its braces; the first `} }` in the text closes the match and then
  // the flow.
  EXPECT_EQ(flow.body.span, at("{ fetch", "} }"));

  const FetchStmt& fetch = *std::get<Stmt::Fetch>(flow.body.stmts[0].node);
  // A fetch statement reaches to the end of its binding.
  EXPECT_EQ(flow.body.stmts[0].span, at("fetch", "-> n"));
  EXPECT_EQ(fetch.endpoint_span, at("api", "api"));
  EXPECT_EQ(fetch.path.span, at("/a", "}"));
  // A pipeline stage starts at its operator's name, so the `|` before it belongs to no stage.
  EXPECT_EQ(fetch.pipeline[0].span, at("count", ")"));
  EXPECT_EQ(fetch.bind->span, at("n match", "n"));

  const Stmt& match_stmt = flow.body.stmts[1];
  const auto& match =
      std::get<Expr::MatchExpr>(std::get<Stmt::ExprStmt>(match_stmt.node).expr.node);
  // The statement and the match expression inside it end at the match's own brace, not at the
  // flow's.
  EXPECT_EQ(match_stmt.span, at("match", "g(x) }"));
  EXPECT_EQ(match.arms[0].span, at("A =>", "2,"));  // the arm owns its comma
  const Expr& sum = std::get<ArmBody::ExprBody>(match.arms[0].body.node).expr;
  EXPECT_EQ(sum.span, at("1 + -2", "2"));
  // The right operand includes its minus sign, since the negation is the operand's outermost node.
  EXPECT_EQ(std::get<Expr::Binary>(sum.node).rhs->span, at("-2", "2"));
  EXPECT_EQ(std::get<ArmBody::ExprBody>(match.arms[1].body.node).expr.span, at("g(x)", ")"));

  // An expression-bodied route is a block of one Return, all spanning the expression, which
  // keeps its own span inside parentheses.
  const auto& route = std::get<ServerDecl>(result.program.items[1].node).routes[0];
  // The route's own span includes the closing parenthesis, although its body does not.
  EXPECT_EQ(route.span, at("route", "(y)"));
  EXPECT_EQ(route.body.span, at("y)", "y"));
  EXPECT_EQ(route.body.stmts[0].span, at("y)", "y"));
}

// Building a string of `count` copies of `piece`.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  // The final size is known, so the appends do not reallocate even for a hundred thousand copies.
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

TEST(Parser, NestingLimit) {
  // The number is spelled out here and again in the span `256..257` below, while other cases use
  // kMaxNesting. A new limit needs both edited.
  const std::string nesting_error = "nesting deeper than 256 levels is not supported";
  // Far beyond the limit, so a path that recursed without counting would be likely to exhaust the
  // stack instead of failing quietly.
  constexpr std::size_t kDeep = 100000;
  // Most constructs that can nest have a row. The chains ` + 1`, `.b`, `()`, `[]` and `?` can be
  // parsed by a loop, yet each link puts the tree so far under a new node, so they must count
  // toward the limit as well; code that walks the tree recursively depends on its depth being
  // bounded.
  const std::vector<std::string> texts = {
      repeat("(", kDeep),
      repeat("[", kDeep),
      repeat("{a:", kDeep),
      repeat("-", kDeep) + "x",
      repeat("not ", kDeep) + "x",
      repeat("x => ", kDeep) + "x",
      "x" + repeat(" + 1", kDeep),
      "x" + repeat(" or 1 * 2", kDeep),
      "a" + repeat(".b", kDeep),
      "f" + repeat("()", kDeep),
      repeat("match x { _ => ", kDeep),
      repeat("match x { _ => { ", kDeep),
      "flow f() {" + repeat("parallel {", kDeep),
      "f() -> r: " + repeat("A<", kDeep),
      "f() -> r: T" + repeat("[]", kDeep),
      "f() -> r: T" + repeat("?", kDeep),
      "match x { " + repeat("A(", kDeep),
  };
  for (const std::string& text : texts) {
    // Recovery may meet the deep construct again further on (`parallel` synchronises).
    ParseResult result = parse(text);
    ASSERT_FALSE(result.diagnostics.empty()) << text.substr(0, 20);
    // Only the first diagnostic is pinned. Cutting the text to 20 bytes keeps a failure message
    // readable.
    EXPECT_EQ(result.diagnostics[0].message, nesting_error) << text.substr(0, 20);
  }
  // Deep nesting inside an interpolation makes the interpolation invalid.
  ParseResult interpolated = parse("\"{" + repeat("(", kDeep) + "x}\"");
  ASSERT_EQ(interpolated.diagnostics.size(), 1u);
  // The 23 bytes are the fixed start of the message, up to and including the backquote that opens
  // the quoted source.
  EXPECT_EQ(interpolated.diagnostics[0].message.substr(0, 23), "invalid interpolation `");
  // Many literals in a row, each with a broken interpolation, are not nested at all.
  EXPECT_EQ(parse(repeat("\"{\"", kDeep)).diagnostics.size(), kDeep);

  // The limit itself is allowed.
  ParseResult at_limit = parse(repeat("(", kMaxNesting) + "x" + repeat(")", kMaxNesting));
  EXPECT_EQ(errors_of(at_limit), "");
  // Parentheses count as levels but leave no node, so the innermost name is the whole tree.
  EXPECT_EQ(dump(at_limit.program), "x");
  ParseResult past_limit =
      parse(repeat("(", kMaxNesting + 1) + "x" + repeat(")", kMaxNesting + 1) + " log 1");
  // The 257th parenthesis, at offset 256, is the one rejected. Recovery then passes the rest of
  // the group, closing parentheses included, without another error and resumes at `log`.
  EXPECT_EQ(errors_of(past_limit), nesting_error + " @256..257");
  EXPECT_EQ(dump(past_limit.program), "Log(1)");
}

// The parser reads tokens as the lexer makes them, yet every diagnostic of the lexer comes before
// the parser's, and the parser's are in source order, wherever the two kinds interleave.
TEST(Parser, LexerDiagnosticsComeFirst) {
  struct Row {
    std::string text;
    std::string errors;
  };
  const std::string nesting_error =
      "nesting deeper than " + std::to_string(kMaxNesting) + " levels is not supported";
  // The lexical error lies after the nesting error in the source: 257 + 1 + 257 bytes of group and
  // five bytes of ` log ` put the number at 520, and its 20 digits end at 540. Recovery has to
  // read on to that point for the lexer to report it.
  const std::string too_deep = repeat("(", kMaxNesting + 1) + "x" + repeat(")", kMaxNesting + 1) +
                               " log 99999999999999999999";
  // In the third row the `#` inside the literal is not reported as a lexical error of its own. It
  // makes the interpolation invalid, which counts as a parser diagnostic, so it comes after the
  // later `$`. The last row would come out in the other order if the list were sorted by position.
  const Row rows[] = {
      {"let = 1\nlog # 2",
       "unexpected character `#` @12..13\n"
       "expected an identifier, found `=` @4..5"},
      {"log # 1 let = 2 log ~ 3",
       "unexpected character `#` @4..5\n"
       "unexpected character `~` @20..21\n"
       "expected an identifier, found `=` @12..13"},
      {"log \"{a #}\" log $",
       "expected a name after `$` @16..17\n"
       "invalid interpolation `{a #}` in string literal @4..11"},
      {"log \"{a}{#}\"", "invalid interpolation `{#}` in string literal @4..12"},
      {too_deep, "integer literal is too large @520..540\n" + nesting_error + " @256..257"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errors_of(parse(row.text)), row.errors) << "text: " << row.text.substr(0, 40);
  }
}

// Recovery and parsing stay linear: a long program of alternating valid and broken items.
TEST(Parser, LongProgramWithManyErrors) {
  constexpr std::size_t kItems = 20000;
  // Each copy holds a valid `let`, a flow without a body followed by stray closers, and a valid
  // `log`. The closers must be absorbed by the recovery of the flow.
  std::string text = repeat("let a = f(x, [1, 2], { k: \"v{x}\" }) flow g( ) ] ) ) log 1 ", kItems);
  ParseResult result = parse(text);
  // One diagnostic and two surviving items per copy. Time is not measured, so superlinear
  // behaviour would show only as a slow test.
  EXPECT_EQ(result.diagnostics.size(), kItems);
  EXPECT_EQ(result.program.items.size(), 2 * kItems);
}

// Token soup: every diagnostic lies inside the text (rendering relies on it), and the tree can
// be copied and walked.
TEST(Parser, RandomTokenSequences) {
  // Complete string literals are included as single entries, some with valid and some with broken
  // interpolations, so spans produced inside literals are covered too.
  const char* vocabulary[] = {
      "endpoint",   "type",        "contract",   "flow",   "fetch",     "parallel",
      "match",      "mock",        "test",       "using",  "assert",    "let",
      "log",        "return",      "params",     "server", "route",     "budget",
      "where",      "retry",       "wait",       "then",   "in",        "by",
      "desc",       "and",         "or",         "not",    "true",      "null",
      "{",          "}",           "(",          ")",      "[",         "]",
      ",",          ":",           ".",          "..",     "...",       "->",
      "=>",         "|",           "?",          "=",      "==",        "<",
      ">=",         "+",           "-",          "*",      "/",         "x",
      "User",       "_",           "GET",        "body",   "length",    "requests",
      "filter",     "sort",        "sum",        "1",      "2.5",       "3s",
      "$T",         "#",           R"("a{x}b")", R"("{")", R"("{{}}")", R"("{ {a: 1} }")",
      R"("{1 +}")", R"("\n{y.z}")"};
  // The seed is fixed and the engine's sequence is set by the C++ standard, so a failing text
  // comes up again on the next run. Taking remainders keeps this true across platforms, which the
  // standard distributions do not promise.
  std::mt19937 random(12345);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // The length is drawn once, from 0 to 39 tokens, so empty texts occur as well.
    for (std::size_t i = random() % 40; i > 0; --i) {
      text += vocabulary[random() % std::size(vocabulary)];
      // The space keeps neighbours apart: two `=` entries stay two tokens instead of becoming
      // `==`.
      text += ' ';
    }
    ParseResult result = parse(text);
    for (const Diagnostic& d : result.diagnostics) {
      ASSERT_LE(d.span.start, d.span.end) << text;
      // An end equal to the text's size is valid, as end-of-input errors are placed there.
      ASSERT_LE(d.span.end, text.size()) << text;
    }
    Program copy = result.program;
    // No particular tree is expected. Equal dumps show that the copy has the same content and that
    // trees left by recovery can be walked to the end.
    EXPECT_EQ(dump(copy), dump(result.program));
  }
}

}  // namespace
}  // namespace quarn::syntax
