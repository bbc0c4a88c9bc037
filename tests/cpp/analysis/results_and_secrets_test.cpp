// The check pass's rules for fallible results (field reads, unhandled results, exhaustive
// matches) and for secrets reaching a log or an HTTP response.
#include <gtest/gtest.h>

#include <string>

#include "analysis/check_text.h"

namespace quarn::analysis {
namespace {

using testing::check_text;
using testing::expect_rows;
using testing::rendered;
using testing::Row;

// Runs small quarn programs through the checker and compares what it reports with expected text. A
// table row holds a name, a program and its findings, one per line with the help in brackets; an
// empty text means nothing may be reported. The builders put a row's snippet behind shared
// declarations and inside a flow, so its variables have known types. The rendered tests pin the
// complete output with line and column, so adding a line to the shared declarations shifts the
// numbers expected wherever they are prepended. The last test generates its program and inspects
// the diagnostics directly.
const std::string kDecls =
    "endpoint Api { base: \"https://api.example.com\" }\ntype User { name: String }\n";

// A flow that fetches `user` as a closed result, followed by `body`.
std::string with_user(const std::string& body) {
  // The error side is a union of names, which makes the result closed: the checker can list what a
  // match leaves out. The flow is closed and ends in a newline, so a row may append another flow.
  // An empty body leaves `user` unhandled.
  return kDecls +
         "flow f(id: Int) {\n  fetch Api /users/{id} -> user: Result<User, NotFound | "
         "Timeout>\n  " +
         body + "\n}\n";
}

// The same with the open result `r: Result<User, ApiError>`.
std::string with_open(const std::string& body) {
  // A single error name instead of a union leaves the set of errors open, so naming errors one by
  // one can never complete a match.
  return kDecls + "flow f() {\n  fetch Api /users -> r: Result<User, ApiError>\n  " + body +
         "\n}\n";
}

// Fits only the binding made by with_user, because both the variable name and its full type are
// part of the message.
const char* const kUnhandledUser =
    "unhandled error: `user` has type `Result<User, NotFound | Timeout>` and may be an `Err` "
    "[help: `match user { ... }` and handle both `Ok` and `Err`, or `return user` to propagate "
    "it]";
// The help constants start with a space because they are appended directly to the message text.
const char* const kClosedHelp =
    " [help: handle every listed variant, or add a catch-all `Err(e) => ...` arm]";
const char* const kOpenHelp =
    " [help: the error type is open, so add a catch-all `Err(e) => ...` or `_ => ...` arm]";
// Used for reads through a named variable and for reads on unnamed values alike; only the message
// before it differs.
const char* const kReadHelp =
    " [help: `match` on it first and read the field inside the `Ok(...)` arm]";

TEST(CheckerResults, FieldReadsAndUnhandledResults) {
  // Reading a field does not count as handling, so that row expects two findings, the read first.
  // Matching or returning does count, and the return is looked up by name: `return user` in g also
  // settles the `user` fetched in f. Findings are still made per binding, which is why two
  // unhandled fetches into `r` give the same message twice. A receiver that is not a plain
  // variable is called "this value", and the optional mark on `b.r` is dropped from the type
  // shown.
  expect_rows({
      {"never used", with_user(""), kUnhandledUser},
      {"field read before matching", with_user("log user.name"),
       (std::string("cannot read field `name` \u2014 `user` is a `Result<User, NotFound | "
                    "Timeout>`") +
        kReadHelp + "\n" + kUnhandledUser)},
      {"copying does not handle", with_user("let copy = user\nlog copy"), kUnhandledUser},
      {"returned", with_user("return user"), ""},
      {"matched", with_user("match user { _ => 0 }"), ""},
      {"returned in another flow, by name",
       with_user("") + "flow g() {\n  fetch Api /x -> user: Result<User, E>\n  return user\n}", ""},
      {"two bindings of one name are reported separately",
       kDecls + "fetch Api /a -> r: Result<User, E>\nfetch Api /b -> r: Result<User, E>",
       "unhandled error: `r` has type `Result<User, ?>` and may be an `Err` [help: `match r { ... "
       "}` and handle both `Ok` and `Err`, or `return r` to propagate it]\n"
       "unhandled error: `r` has type `Result<User, ?>` and may be an `Err` [help: `match r { ... "
       "}` and handle both `Ok` and `Err`, or `return r` to propagate it]"},
      {"untyped and non-result fetches are not tracked",
       kDecls + "fetch Api /a -> a\nfetch Api /b -> b: User\nfetch Api /c -> c: Result<User>", ""},
      {"other result bindings are not tracked",
       kDecls + "lookup(1) -> r: Result<User, E>\nflow g(p: Result<User, E>) { log p }", ""},
      {"implicit field of a result element",
       kDecls + "fetch Api /a | map(.name) -> rs: Result<User, E>[]",
       (std::string("cannot read field `name` \u2014 this value is a `Result<User, ?>`") +
        kReadHelp)},
      {"nested receiver",
       kDecls + "type Box { r: Result<User, E>? }\nflow g(b: Box) { log b.r.name }",
       (std::string("cannot read field `name` \u2014 this value is a `Result<User, ?>`") +
        kReadHelp)},
  });
}

TEST(CheckerResults, ExhaustiveMatches) {
  // Missing cases are listed with Ok first, then the errors in declared order. For NotFound |
  // Timeout, the arms Ok(u), Err(Timeout(t)) and Err(Gone) leave just Err(NotFound): arguments do
  // not matter, and a variant outside the union covers nothing. Err(e) and a bare Err take every
  // error, while Err(ApiError) names one and so does not complete an open result. An incomplete
  // match still counts as handling, so no unhandled error is reported beside it. A match on an
  // optional result, a record or a number may even have no arms.
  expect_rows({
      {"closed, one variant missing",
       with_user("match user { Ok(u) => u.name, Err(NotFound) => \"none\" }"),
       (std::string("non-exhaustive match: missing Err(Timeout)") + kClosedHelp)},
      {"closed, success missing", with_user("match user { Err(e) => 1 }"),
       (std::string("non-exhaustive match: missing Ok(...)") + kClosedHelp)},
      {"closed, nothing covered", with_user("match user { Some(u) => 1 }"),
       (std::string("non-exhaustive match: missing Ok(...), Err(NotFound), Err(Timeout)") +
        kClosedHelp)},
      {"closed, variant with arguments",
       with_user("match user { Ok(u) => 1, Err(Timeout(t)) => 2, Err(Gone) => 3 }"),
       (std::string("non-exhaustive match: missing Err(NotFound)") + kClosedHelp)},
      {"closed, every variant",
       with_user(
           "match user { Ok(u) => 1, Err(NotFound) => 2, Err(Timeout) => wait(1s) then retry }"),
       ""},
      {"wildcard", with_user("match user { Ok(u) => 1, _ => 2 }"), ""},
      {"error catch-all", with_user("match user { Ok(u) => 1, Err(e) => 2 }"), ""},
      {"bare Err", with_user("match user { Ok => 1, Err => 2 }"), ""},
      {"plain name", with_user("match user { other => 2 }"), ""},
      {"ok arm binds the success type", with_user("match user { Ok(u) => u.nme, _ => 0 }"),
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"open, only success", with_open("match r { Ok(u) => 1 }"),
       (std::string("non-exhaustive match: missing Err(e)") + kOpenHelp)},
      {"open, a named error is not a catch-all",
       with_open("match r { Ok(u) => 1, Err(ApiError) => 2 }"),
       (std::string("non-exhaustive match: missing Err(e)") + kOpenHelp)},
      {"open, no arms", with_open("match r { }"),
       (std::string("non-exhaustive match: missing Ok(...), Err(e)") + kOpenHelp)},
      {"open, success missing", with_open("match r { Err(e) => 1 }"),
       (std::string("non-exhaustive match: missing Ok(...)") + kOpenHelp)},
      {"other scrutinees are not checked",
       kDecls + "flow g(o: Result<User, E>?, u: User) { match o { }\nmatch u { }\nmatch 1 { } }",
       ""},
  });
}

TEST(CheckerResults, RenderedTexts) {
  EXPECT_EQ(rendered(kDecls + "fetch Api /u -> user: Result<Int, E>\nlog user.name\n"),
            "error: cannot read field `name` \u2014 `user` is a `Result<Integer, ?>`\n"
            "  --> <python>:4:10\n"
            "  |\n"
            "4 | log user.name\n"
            "  |          ^^^^\n"
            "  = help: `match` on it first and read the field inside the `Ok(...)` arm\n"
            "  = note: the request might have failed; quarn will not let you ignore that\n"
            "\n"
            "error: unhandled error: `user` has type `Result<Integer, ?>` and may be an `Err`\n"
            "  --> <python>:3:17\n"
            "  |\n"
            "3 | fetch Api /u -> user: Result<Int, E>\n"
            "  |                 ^^^^\n"
            "  = help: `match user { ... }` and handle both `Ok` and `Err`, or `return user` to "
            "propagate it\n"
            "  = note: in quarn a fallible result cannot be silently ignored\n"
            "\n");
  // Here `r` is a parameter, which is not tracked as unhandled, yet a match on it is still
  // checked. The carets cover the whole match expression, from column 3 to its closing brace.
  EXPECT_EQ(rendered("flow f(r: Result<Int, A | B>) {\n  match r { Ok(x) => x }\n}\n"),
            "error: non-exhaustive match: missing Err(A), Err(B)\n"
            "  --> <python>:2:3\n"
            "  |\n"
            "2 |   match r { Ok(x) => x }\n"
            "  |   ^^^^^^^^^^^^^^^^^^^^^^\n"
            "  = help: handle every listed variant, or add a catch-all `Err(e) => ...` arm\n"
            "  = note: a quarn `match` on a Result must handle success and every failure\n"
            "\n");
}

// Account holds a secret only through User, which lets the rows tell a direct secret field from a
// nested one.
const std::string kSecretDecls =
    "endpoint Api { base: \"https://api.example.com\" }\n"
    "type User { name: String  password: Secret }\n"
    "type Account { owner: User }\n";

std::string in_flow(const std::string& body) {
  // Each parameter stands for one way a secret can be held: directly, in a record, in a record
  // within a record, in the elements of a list, and in an optional. The flow is named f, so a body
  // can also call it.
  return kSecretDecls +
         "flow f(token: Secret, u: User, a: Account, users: User[], maybe: Secret?) {\n  " + body +
         "\n}\n";
}

TEST(CheckerSecrets, LogsAndResponses) {
  // A value typed Secret and a record containing one get different messages and different help.
  // The field path starts at the logged value: `a` gives `owner.password`, `a.owner` gives
  // `password`. Types decide, not contents, so a User literal with a plain string as password is
  // reported in a route. An optional secret is not reported, nor is a call result such as `f(u)`
  // or a `String` bound from `lookup(token)`. A return is a sink inside a route, but not in a
  // flow, a test or at top level. In the redeclared records the later A counts, giving `b.k`.
  expect_rows({
      {"secret logged", in_flow("log token"),
       "secret value `token` must not appear in a log statement [help: redact it (don't log it / "
       "don't put it in the response)]"},
      {"secret interpolated", in_flow("log \"auth {token}\""),
       "secret value `token` must not appear in a log statement [help: redact it (don't log it / "
       "don't put it in the response)]"},
      {"record with a secret field", in_flow("log u"),
       "value `u` carries the secret field `password` and must not appear in a log statement "
       "[help: return a projection without the secret field (e.g. `map`/a record literal)]"},
      {"nested secret field", in_flow("log a\nlog a.owner"),
       "value `a` carries the secret field `owner.password` and must not appear in a log "
       "statement [help: return a projection without the secret field (e.g. `map`/a record "
       "literal)]\n"
       "value `a.owner` carries the secret field `password` and must not appear in a log "
       "statement [help: return a projection without the secret field (e.g. `map`/a record "
       "literal)]"},
      {"secret field read", in_flow("log u.password"),
       "secret value `password` must not appear in a log statement [help: redact it (don't log "
       "it / don't put it in the response)]"},
      {"lists are looked through; other values are described", in_flow("log users\nlog [u]"),
       "value `users` carries the secret field `password` and must not appear in a log "
       "statement [help: return a projection without the secret field (e.g. `map`/a record "
       "literal)]\n"
       "value `this value` carries the secret field `password` and must not appear in a log "
       "statement [help: return a projection without the secret field (e.g. `map`/a record "
       "literal)]"},
      {"secrets inside method lambdas", in_flow("log users.map(x => x.password)"),
       "secret value `password` must not appear in a log statement [help: redact it (don't log "
       "it / don't put it in the response)]"},
      {"a let keeps the type", in_flow("let t = token\nlog t"),
       "secret value `t` must not appear in a log statement [help: redact it (don't log it / "
       "don't put it in the response)]"},
      {"no finding",
       in_flow("log u.name\nlog f(u)\nlog maybe\nlookup(token) -> t: String\nlog t\n"
               "assert token == token\nreturn u"),
       ""},
      {"route responses",
       kSecretDecls +
           "server S {\n  route GET /me -> {\n    fetch Api /me -> u: User\n    return u\n"
           "  }\n  route GET /t -> User { name: \"a\", password: \"b\" }\n"
           "  route GET /s -> {\n    fetch Api /s -> s: Secret\n    return s\n  }\n}",
       "value `u` carries the secret field `password` and must not appear in an HTTP response "
       "[help: return a projection without the secret field (e.g. `map`/a record literal)]\n"
       "value `this value` carries the secret field `password` and must not appear in an HTTP "
       "response [help: return a projection without the secret field (e.g. `map`/a record "
       "literal)]\n"
       "secret value `s` must not appear in an HTTP response [help: redact it (don't log it / "
       "don't put it in the response)]"},
      {"returns elsewhere are not sinks",
       kSecretDecls + "test \"t\" {\n  fetch Api /me -> u: User\n  return u\n}\n"
                      "fetch Api /me -> v: User\nreturn v",
       ""},
      {"a record naming itself has no self field",
       "type Node { key: Secret  next: Node? }\nflow f(n: Node) { log n }",
       "value `n` carries the secret field `key` and must not appear in a log statement [help: "
       "return a projection without the secret field (e.g. `map`/a record literal)]"},
      {"cycles through redeclared records terminate",
       "type A { x: Int }\ntype B { a: A  c: A[]  k: Secret }\ntype A { b: B }\n"
       "type C { x: Int }\ntype D { c: C }\ntype C { d: D  s: Secret? }\n"
       "flow f(v: A, w: C) { log v\nlog w }",
       "value `v` carries the secret field `b.k` and must not appear in a log statement [help: "
       "return a projection without the secret field (e.g. `map`/a record literal)]"},
  });
}

TEST(CheckerSecrets, RenderedTexts) {
  // The position is that of the name inside the interpolation, column 14, not the start of the
  // string at column 7.
  EXPECT_EQ(rendered("flow f(token: Secret) {\n  log \"auth {token}\"\n}\n"),
            "error: secret value `token` must not appear in a log statement\n"
            "  --> <python>:2:14\n"
            "  |\n"
            "2 |   log \"auth {token}\"\n"
            "  |              ^^^^^\n"
            "  = help: redact it (don't log it / don't put it in the response)\n"
            "  = note: secret-leak analysis: values typed `Secret` are tracked into every sink\n"
            "\n");
  EXPECT_EQ(rendered(kSecretDecls + "flow f(a: Account) {\n  log a.owner\n}\n"),
            "error: value `a.owner` carries the secret field `password` and must not appear in a "
            "log statement\n"
            "  --> <python>:5:7\n"
            "  |\n"
            "5 |   log a.owner\n"
            "  |       ^^^^^^^\n"
            "  = help: return a projection without the secret field (e.g. `map`/a record "
            "literal)\n"
            "  = note: secret-leak analysis: a `Secret` field must never reach a log or a "
            "response\n"
            "\n");
}

// Records chained through each other as deep as the program is long: the search for a secret
// field must not recurse once per record.
TEST(CheckerSecrets, LongRecordChains) {
  // Large enough that one stack frame per record would be a real risk; a small number would let a
  // recursive search pass.
  const int kDepth = 50000;
  // The sole secret sits at the far end of the chain, so the search has to walk through every
  // record to find it.
  std::string text = "type T0 { s: Secret }\n";
  for (int i = 1; i < kDepth; ++i) {
    // Each record refers to the one declared just before it, so T2 holds T1 and T1 holds T0.
    text += "type T" + std::to_string(i) + " { p: T" + std::to_string(i - 1) + " }\n";
  }
  std::string last = "T" + std::to_string(kDepth - 1);
  // The same record is logged directly and as a list element, so both ways into the search meet
  // the full depth.
  text += "flow f(v: " + last + ", w: " + last + "[]) { log v\nlog w }\n";
  CheckResult result = check_text(text);
  // Stops the test here on a wrong count, because the check below indexes the first diagnostic.
  ASSERT_EQ(result.diagnostics.size(), 2u);
  std::string path;
  // One hop per record after T0, hence the same bounds as the loop that declared them. With a
  // depth of 3 the path would be `p.p.s`; here it has 49999 hops.
  for (int i = 1; i < kDepth; ++i) {
    path += "p.";
  }
  path += "s";
  // The message field holds the text without the bracketed help that the table rows include. The
  // finding for `w` is covered by the count alone.
  EXPECT_EQ(result.diagnostics[0].message, "value `v` carries the secret field `" + path +
                                               "` and must not appear in a log statement");
}

}  // namespace
}  // namespace quarn::analysis
