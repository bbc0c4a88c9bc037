// The check pass on quarn texts: type resolution and display, declarations, unknown endpoints,
// variables and fields, scopes, the order of findings and their rendered form.
#include "analysis/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/check_text.h"

namespace quarn::analysis {
namespace {

using testing::check_text;
using testing::expect_rows;
using testing::rendered;
using testing::Row;

// Small quarn texts are parsed and checked, and the findings are compared with exact strings. Most
// tests are tables passed to expect_rows, which joins the findings of a text with newlines, so
// their order is part of the expectation and an empty string means that the checker must stay
// quiet. The remaining tests look into the CheckResult from check_text, or compare the rendered
// form with its line, column and carets. A text has to parse without diagnostics, or the helper
// itself records a failure.
const std::string kApi = "endpoint Api { base: \"https://api.example.com\" }\n";
const std::string kUser = "type User { name: String  active: Bool }\n";

TEST(CheckerTypes, WrittenTypesResolveAndDisplay) {
  struct TypeRow {
    const char* written;
    const char* display;
  };
  // A `?` is the display of an unknown type. A single error name such as `NotFound` is looked up
  // like any other type and shows as `?`, while a union keeps the names of its members and drops a
  // member that is not a plain name, here `User[]`. A wrong number of type arguments makes the
  // whole type unknown, as in `Result<User>`.
  const TypeRow rows[] = {
      {"Integer", "Integer"},
      {"Int", "Integer"},
      {"Number", "Float"},
      {"Float", "Float"},
      {"Bool", "Boolean"},
      {"Str", "String"},
      {"Null", "Null"},
      {"Duration", "Duration"},
      {"Secret", "Secret"},
      {"Uuid", "Uuid"},
      {"integer", "?"},  // built-in names are case-sensitive
      {"User?[]", "User?[]"},
      {"Option<User>", "User?"},
      {"Result<User, NotFound>", "Result<User, ?>"},
      {"Result<User[], NotFound | Timeout>", "Result<User[], NotFound | Timeout>"},
      {"Result<User, NotFound | User[] | Timeout>", "Result<User, NotFound | Timeout>"},
      {"Result<User>", "?"},
      {"Map<String, User>", "?"},
      {"Response<User[]>", "Response<User[]>"},
      {"Result<Response<Int>, NotFound>", "Result<Response<Integer>, ?>"},
      {"Response<User, Int>", "?"},
      {"NotFound | Timeout", "?"},
      {"Later", "?"},  // declared after the field's record
      {"T", "?"},      // the record itself
      {"Missing[]", "?[]"},
  };
  for (const TypeRow& row : rows) {
    // `User` stands before `T` and `Later` after it, so one text covers a name already declared,
    // the record's own name and a name declared too late.
    CheckResult result =
        check_text("type User { name: String }\ntype T { f: " + std::string(row.written) +
                   " }\ntype Later { x: Int }\n");
    // The assertion comes first because the `at` calls below would throw if `T` were absent.
    ASSERT_EQ(result.types.count("T"), 1u) << row.written;
    EXPECT_EQ(display_type(result.types.at("T").at(0).type), row.display) << row.written;
  }
}

TEST(CheckerTypes, ElementTypeLooksThroughOptionals) {
  TypeTable table;
  // An entry with no fields is enough for the name `User` to resolve.
  table["User"] = {};
  syntax::TypeRef user{syntax::TypeRef::Named{"User"}};
  syntax::TypeRef list{syntax::TypeRef::List{user}};
  // The type is an optional list of `User`. The optional has to be removed before the list can
  // give its element.
  std::optional<Type> element =
      element_type(resolve_type(syntax::TypeRef{syntax::TypeRef::Optional{list}}, table));
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(display_type(*element), "User");
  // An optional record is still not a list, so looking through the optional must end in no element
  // type instead of `User`.
  EXPECT_FALSE(element_type(resolve_type(syntax::TypeRef{syntax::TypeRef::Optional{user}}, table)));
}

TEST(CheckerDeclarations, TableNamesAndDuplicateFields) {
  // The first `a` of a record is accepted and each later one reported, so three fields named `a`
  // give two findings. When a whole record is declared again, its fields are replaced, not merged:
  // after the second `T`, `t.bb` is known and `t.a` is not.
  expect_rows({
      {"repeated field reported at each repeat", "type T { a: Int, a: String, b: Int, a: Bool }",
       "duplicate field `a` in `T`\nduplicate field `a` in `T`"},
      {"repeated declarations are not reported; the later one counts",
       "type T { a: Int }\ntype T { bb: Int }\nflow f(t: T) { log t.bb\nlog t.a }",
       "no field `a` on type `T`"},
      {"contracts are records too", "contract C { id: Int }\nflow f(c: C) { log c.di }",
       "no field `di` on type `C` [help: did you mean `id`?]"},
  });
  // `B` is declared twice with `A` between, which separates the two results: the name list keeps
  // the first position of `B`, while the type table holds the fields of its last declaration.
  CheckResult result = check_text(kApi + "type B { x: Int }\ncontract A { b: B }\n" +
                                  "endpoint z { base: \"z\" }\nflow f() { }\ntype B { y: Int }\n");
  EXPECT_EQ(result.endpoint_names, (std::vector<std::string>{"Api", "z"}));
  EXPECT_EQ(result.type_names, (std::vector<std::string>{"B", "A"}));
  // `B` takes up one entry despite its two declarations, so the table holds `A` and `B`.
  ASSERT_EQ(result.types.size(), 2u);
  EXPECT_EQ(result.types.begin()->first, "A");  // ordered by name
  EXPECT_EQ(display_type(result.types.at("A").at(0).type), "B");
  EXPECT_EQ(result.types.at("B").at(0).name, "y");
}

TEST(CheckerNames, UnknownEndpointsVariablesAndFields) {
  // Rows with an empty expectation mark where the checker must not guess: a bare variable, a
  // receiver of unknown type, a declared name used as receiver, or a method name. A suggestion
  // appears only for a close name, so `usr` leads to `user` but `zzz` leads to nothing. In the
  // fetch row the body is written before the params, yet the params are reported first. In the
  // pipeline row four stages use `.nam` but three are reported, because the argument of `take` is
  // not read against the element.
  expect_rows({
      {"endpoint misspelt", "endpoint Payments { base: \"x\" }\nfetch Paymnts /charges",
       "unknown endpoint `Paymnts` [help: did you mean `Payments`?]"},
      {"endpoint with none declared", "fetch Api /users",
       "unknown endpoint `Api` [help: declare it with `endpoint <Name> { base: \"...\" }`]"},
      {"endpoint far from every name", kApi + "fetch Billing /x",
       "unknown endpoint `Billing` [help: declare it with `endpoint <Name> { base: \"...\" }`]"},
      {"variable misspelt", "let user = 1\nlog usr.name",
       "unknown variable `usr` [help: did you mean `user`?]"},
      {"variable far from every name", "let a = 1\nlog zzz.q", "unknown variable `zzz`"},
      {"a variable alone is not checked", "log usr\nlet x = usr + 1", ""},
      {"capitalised and built-in receivers", "log Config.x\nlog env.HOME\nlog now.year", ""},
      {"declared names as receivers",
       "endpoint api { base: \"x\" }\ntype point { x: Int }\nflow load() { }\n"
       "log api.x\nlog point.x\nlog load.x",
       ""},
      {"variables declared with an unknown type", "let v = f(1)\nlog v.x", ""},
      {"field misspelt in a pipeline",
       kApi + kUser + "fetch Api /users | filter(.activ) -> users: User[]",
       "no field `activ` on type `User` [help: did you mean `active`?]"},
      {"field far from every field", kUser + "flow f(u: User) { log u.zzzzzz }",
       "no field `zzzzzz` on type `User`"},
      {"optional records are read through", kUser + "flow f(u: User?) { log u.name\nlog u.nme }",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"length of strings, scalars and lists",
       "flow f(s: String, xs: Int[], id: Uuid, n: Int) { log s.length\nlog s.size\nlog xs.size\n"
       "log id.x\nlog n.x }",
       ""},
      {"fields of read fields",
       kUser + "type Team { lead: User? }\nflow f(t: Team) { log t.lead.nme }",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"record literals",
       kUser + "let u = User { name: \"a\" }\nlog u.nme\nlet v = Nope { a: 1 }\nlog v.x",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"annotated expression bindings",
       kUser + "lookup(1) -> u: User\nlog u.nme\nlookup(2) -> w\nlog w.x",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"interpolations are checked", "let user = 1\nlog \"hi {usr.name}\"",
       "unknown variable `usr` [help: did you mean `user`?]"},
      {"path, params and body are checked in that order",
       kApi + "fetch post Api /users/{pth.id} body { a: bdy.c } params { q: prm.x }",
       "unknown variable `pth`\nunknown variable `prm`\nunknown variable `bdy`"},
      {"list methods read their arguments against elements",
       kUser + "flow f(us: User[]) { log us.any(u => u.nme)\nlog us.map(.activ)\n"
               "log us.frob(.activ) }",
       "no field `nme` on type `User` [help: did you mean `name`?]\n"
       "no field `activ` on type `User` [help: did you mean `active`?]"},
      {"a method name is never read as a field",
       kUser + "flow f(u: User) { log u.frob()\nlog usr.size() }", ""},
      {"pipeline keys against the element; limits without",
       kApi + kUser +
           "fetch Api /u | sort(by: .nam) | unique(by: .nam) | sum(by: .nam) | take(.nam) "
           "-> us: User[]",
       "no field `nam` on type `User` [help: did you mean `name`?]\n"
       "no field `nam` on type `User` [help: did you mean `name`?]\n"
       "no field `nam` on type `User` [help: did you mean `name`?]"},
      {"untyped fetch results read nothing", kApi + "fetch Api /u | filter(.x) -> us\nlog us.y",
       ""},
  });
}

// Indexing is typed like a field read: the element type of a typed list, a declared record's
// field by its string name, Unknown (and quiet) otherwise.
TEST(CheckerTypes, IndexesAndStringNames) {
  // One field name is quoted because it contains a hyphen, and the other is the word `type`, so
  // both unusual spellings of a field are covered.
  const std::string agent = "type Echo { \"User-Agent\": String, type: Int }\n";
  // `us[-1]` has the type `User`, so the misspelt field read through `u` is still found. The
  // string index is matched with its case, which makes `user-agent` unknown but close enough to
  // suggest `User-Agent`. Reading `.x` from the `String` field stays quiet, as do all indexes into
  // the untyped `r`.
  expect_rows({
      {"a typed list gives its element type",
       kUser + "flow f(us: User[]) { let u = us[-1]\nlog u.nme }",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"a record is indexed by a declared name, any spelling",
       kUser + agent +
           "flow f(e: Echo) { log e[\"User-Agent\"].x\nlog e.type\nlog e[\"user-agent\"] }",
       "no field `user-agent` on type `Echo` [help: did you mean `User-Agent`?]"},
      {"a list is never indexed by a name", kUser + "flow f(us: User[]) { log us[\"a\"] }",
       "a list is indexed by an `Integer` position, not by `String`"},
      {"what is unknown stays quiet", kApi + "fetch Api /x -> r\nlog r[0][\"a\"].b\nlog r[true]",
       ""},
  });
}

// The front end says so where a program would silently do less than it says.
TEST(CheckerNames, NothingSilent) {
  // Unreachable code is reported once per block: `log 2` and `log 3` share one finding, and the
  // top-level `log 4` gives the second. A fetch without a method counts as a GET, so its body is
  // reported while the one on `post` is not. The path `/` alone is accepted, since only a slash
  // after a segment is dropped. Of the five header names, `X-Ok_1!` passes, and the space, the
  // empty name, the non-ASCII letter and the colon each give a finding.
  expect_rows({
      {"statements after a return never run",
       "flow f() { return 1\nlog 2\nlog 3 }\nreturn 0\nlog 4",
       "unreachable statement after `return` [help: remove it, or move it before the `return`]\n"
       "unreachable statement after `return` [help: remove it, or move it before the `return`]"},
      {"a body on a GET or HEAD",
       kApi + "fetch Api /x body 1\nfetch head Api /x body 2\nfetch post Api /x body 3",
       "a GET request with a `body` [help: servers commonly ignore or refuse the body of a GET; "
       "send data with `fetch post` or `params { ... }`]\n"
       "a HEAD request with a `body` [help: servers commonly ignore or refuse the body of a HEAD; "
       "send data with `fetch post` or `params { ... }`]"},
      {"mock routes whose method no request carries",
       kApi + "mock Api { GET /a -> 1 get /b -> 2 FETCH /c -> 3 }",
       "mock route `get` never answers a request [help: request methods are upper case: write "
       "`GET`]\n"
       "mock route `FETCH` never answers a request [help: a route starts with GET, POST, PUT, "
       "PATCH, DELETE, HEAD or OPTIONS]"},
      {"a final slash", kApi + "fetch Api /users/ -> a\nfetch Api / -> b",
       "the final `/` of this path is not sent [help: a path ends with its last segment; leave "
       "the `/` out]"},
      {"a header name must be a token",
       kApi + "fetch Api /x headers { \"X-Ok_1!\": 1, \"Bad Name\": 2, \"\": 3, \"\xc3\xa9\": 4, "
              "\"a:b\": 5 }",
       "`Bad Name` is not a valid header name [help: a header name holds only letters, digits "
       "and !#$%&'*+-.^_`|~]\n"
       "`` is not a valid header name [help: a header name holds only letters, digits and "
       "!#$%&'*+-.^_`|~]\n"
       "`\xc3\xa9` is not a valid header name [help: a header name holds only letters, digits "
       "and !#$%&'*+-.^_`|~]\n"
       "`a:b` is not a valid header name [help: a header name holds only letters, digits and "
       "!#$%&'*+-.^_`|~]"},
  });
}

TEST(CheckerNames, Scopes) {
  // Each row reads a name where it should be visible or just after it should have ended. In the
  // match row `user.nme` is checked as a `User` inside the arm, and `user` is unknown after the
  // match. A catch-all name such as `other` takes the type of the whole scrutinee, so it is still
  // a `Result`, while names in nested patterns are unknown and quiet. In the shadowing row the
  // inner `u` is a number and hides the record, so `u.nme` is reported once, for the outer `u`.
  expect_rows({
      {"parallel blocks bind into the enclosing scope",
       kApi + kUser + "parallel {\n  fetch Api /a -> u: User\n}\nlog u.nme",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"match arms bind their own scope",
       kUser + "flow f(r: Result<User, E>) {\n  match r {\n    Ok(user) => user.nme\n    _ => 0\n"
               "  }\n"
               "  log user.name\n}",
       "no field `nme` on type `User` [help: did you mean `name`?]\nunknown variable `user`"},
      {"nested patterns bind unknown types",
       kUser + "flow f(r: Result<User, E>) {\n"
               "  match r { Ok(Some(u)) => u.x, Err(e) => e.x, other => other.nme }\n}",
       "cannot read field `nme` \u2014 `other` is a `Result<User, ?>` [help: `match` on it first "
       "and read the field inside the `Ok(...)` arm]"},
      {"top-level variables are not seen by flows", "let cfg = 1\nflow f() { log cfg.x }",
       "unknown variable `cfg`"},
      {"block variables end with the block",
       "flow f() {\n  match 1 { _ => { let inner = 1 } }\n  log inner.x\n}",
       "unknown variable `inner`"},
      {"route parameters, query and body",
       "server S {\n  route GET /users/{id} -> id.x\n  route GET /q -> query.a + body.b + idd.c\n}",
       "unknown variable `idd`"},
      {"every request variable of a route, and only in routes",
       "server S {\n  route GET /q -> query_all.a + headers.b + query.c + body.d\n}\n"
       "flow f() { log headers.x }",
       "unknown variable `headers`"},
      {"route names suggest", "server S {\n  route GET /users/{ident} -> idnet.x\n}",
       "unknown variable `idnet` [help: did you mean `ident`?]"},
      {"lambda parameters live inside the lambda",
       kApi + kUser + "fetch Api /u | filter(x => x.activ) -> us: User[]\nlog x.name",
       "no field `activ` on type `User` [help: did you mean `active`?]\nunknown variable `x`"},
      {"a lambda elsewhere declares nothing", "let f = y => y.name", "unknown variable `y`"},
      {"flow parameters and shadowing",
       kUser + "flow f(u: User) {\n  match 1 { _ => { let u = 1\n log u.nme } }\n  log u.nme\n}",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
  });
}

TEST(CheckerOrder, DeclarationsThenScriptThenBodiesThenUnhandledResults) {
  // The text deliberately mixes the kinds of code. The flow comes first, but its `aa` is reported
  // only after the top-level `bb`, `Api` and `ee`. The flow, test and server bodies follow in that
  // order, and the unhandled `r` comes last although its fetch stands in the middle.
  expect_rows({
      {"pass order",
       "flow f() { log aa.x }\ntype T { a: Int  a: Int }\nlog bb.x\n"
       "fetch Api /x -> r: Result<Int, E>\ntest \"t\" { log cc.x }\n"
       "server S { route GET / -> dd.x }\nlog ee.x",
       "duplicate field `a` in `T`\n"
       "unknown variable `bb`\n"
       "unknown endpoint `Api` [help: declare it with `endpoint <Name> { base: \"...\" }`]\n"
       "unknown variable `ee`\n"
       "unknown variable `aa`\n"
       "unknown variable `cc`\n"
       "unknown variable `dd`\n"
       "unhandled error: `r` has type `Result<Integer, ?>` and may be an `Err` [help: `match r { "
       "... }` and handle both `Ok` and `Err`, or `return r` to propagate it]"},
  });
}

TEST(CheckerRendered, WholeTexts) {
  // Lines and columns count from 1: `log ` fills four columns, so `usr` starts at column 5, and
  // three carets cover its three letters.
  EXPECT_EQ(rendered("let user = 1\nlog usr.name\n"),
            "error: unknown variable `usr`\n"
            "  --> <python>:2:5\n"
            "  |\n"
            "2 | log usr.name\n"
            "  |     ^^^\n"
            "  = help: did you mean `user`?\n"
            "\n");
  EXPECT_EQ(rendered(kUser + "flow f(u: User) {\n  log u.nmae\n}\n"),
            "error: no field `nmae` on type `User`\n"
            "  --> <python>:3:9\n"
            "  |\n"
            "3 |   log u.nmae\n"
            "  |         ^^^^\n"
            "  = help: did you mean `name`?\n"
            "\n");
  // The span covers the endpoint name alone, starting after the six columns of `fetch `, and
  // leaves out the path.
  EXPECT_EQ(rendered("fetch Apx /users\n"),
            "error: unknown endpoint `Apx`\n"
            "  --> <python>:1:7\n"
            "  |\n"
            "1 | fetch Apx /users\n"
            "  |       ^^^\n"
            "  = help: declare it with `endpoint <Name> { base: \"...\" }`\n"
            "\n");
}

// Thousands of records, endpoints and flows: the walk stays linear (hash lookups, suggestions
// only for unknown names).
TEST(CheckerScale, LargeProgramsCheckQuickly) {
  std::string text;
  // Each unit adds an endpoint, a record, a flow and a top-level variable, so 3000 units make
  // 12000 declarations.
  const int kUnits = 3000;
  for (int i = 0; i < kUnits; ++i) {
    std::string n = std::to_string(i);
    text += "endpoint e" + n + " { base: \"https://x\" }\n";
    text += "type T" + n + " { a: Int  b: String  c: Bool  d: Int  e: String  f: Int }\n";
    // Each flow uses its own endpoint and record, so lookups are spread over the full tables
    // instead of hitting one entry. The reads cover a path, a pipeline key, a list length and
    // plain fields, and all of them are valid.
    text += "flow g" + n + "(x: T" + n + ") {\n  fetch e" + n + " /a/{x.a} | filter(.c) -> ys: T" +
            n + "[]\n  log x.b\n  log ys.length\n  let v" + n + " = x.f\n}\n";
    text += "let top" + n + " = " + n + "\n";
  }
  // `top1` is a number, and a field read on a number is quiet, so this line must not disturb the
  // empty list of findings expected below.
  text += "log top1.x\n";
  CheckResult result = check_text(text);
  // The cast matches the unsigned type of `size`, which avoids a comparison between signed and
  // unsigned values.
  EXPECT_EQ(result.types.size(), static_cast<std::size_t>(kUnits));
  EXPECT_TRUE(result.diagnostics.empty());
}

}  // namespace
}  // namespace quarn::analysis
