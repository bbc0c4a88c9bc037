// The checker on endpoint settings, response bindings and error methods: which settings draw
// a warning, and what `Response<T>` fields and error method calls are typed as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/checker.h"
#include "analysis/types.h"
#include "check_text.h"
#include "syntax/parser.h"

namespace quarn::analysis {
namespace {

// One line per finding: its severity, message and help.
std::string findings_with_severity(const std::string& text) {
  std::string out;
  for (const syntax::Diagnostic& diagnostic : testing::check_text(text).diagnostics) {
    // Severity is part of the comparison, so a settings warning that became an error would fail
    // its row even with the wording unchanged.
    out += diagnostic.is_error() ? "error: " : "warning: ";
    out += diagnostic.message;
    // Help is optional: an expected line without the bracket also asserts that no help is
    // attached.
    if (diagnostic.help) {
      out += " [help: " + *diagnostic.help + "]";
    }
    out += '\n';
  }
  return out;
}

// The whole text of the findings is compared, so an extra warning fails a row just as a missing
// one does, and a row expecting "" asserts complete silence.
TEST(EndpointSettings, WarnAboutUnknownKeysSchemesAndValueKinds) {
  struct Row {
    const char* name;
    const char* entries;
    const char* expected;
  };
  // The first four rows must stay silent. The fourth and the `max_body` row also show that
  // repeating a key draws no finding of its own. A near miss gets one suggestion (`timout` and
  // `Timeout` both lead to `timeout`), while `colour`, close to none, gets the list of settings.
  const Row rows[] = {
      {"every known form",
       "base: \"https://{$HOST}/v2\"\n auth: Basic($USER, $PASS)\n timeout: 5s\n"
       " cache: ttl(60s)\n retry: 3 backoff(constant)\n headers: { Accept: \"a\", Key: $KEY }\n"
       " max_body: 1048576\n trace: true\n metrics: prometheus",
       ""},
      {"base from the environment", "base: $API_BASE", ""},
      {"timeout in milliseconds", "timeout: 250", ""},
      {"bearer, token and api key", "auth: Bearer($T)\n auth: Token($T)\n auth: ApiKey($K)", ""},
      {"misspelt key", "timout: 5s",
       "warning: unknown endpoint setting `timout` [help: did you mean `timeout`?]\n"},
      {"unknown key far from any", "colour: 1",
       "warning: unknown endpoint setting `colour` [help: the settings are `base`, `auth`, "
       "`timeout`, `cache`, `retry`, `headers`, `max_body`, `concurrency`, `trace`, `metrics`]\n"},
      {"keys are case-sensitive", "Timeout: 5s",
       "warning: unknown endpoint setting `Timeout` [help: did you mean `timeout`?]\n"},
      {"timeout as a string", "timeout: \"5\"",
       "warning: `timeout` expects a duration such as `5s`, or an integer of milliseconds\n"},
      {"base interpolating a variable", "base: \"https://{host}/v1\"",
       "warning: `base` expects a string or an environment variable such as `$API_BASE`; it is "
       "read before the run starts, so only environment variables can be interpolated\n"},
      {"misspelt scheme", "auth: Basci($U, $P)",
       "warning: unknown auth scheme `Basci` [help: did you mean `Basic`?]\n"},
      {"basic with one variable", "auth: Basic($U)",
       "warning: `Basic` takes 2 environment variables, such as `Basic($USER, $PASSWORD)`\n"},
      {"bearer of a string", "auth: Bearer(\"secret\")",
       "warning: `Bearer` takes one environment variable, such as `Bearer($TOKEN)`\n"},
      {"auth as two values", "auth: bearer $TOKEN",
       "warning: `auth` expects a credential scheme such as `Bearer($TOKEN)`\n"},
      {"headers not a record", "headers: \"Accept: a\"",
       "warning: `headers` expects a record of header names and values, such as "
       "`{ Accept: \"application/json\" }`\n"},
      {"header value of another kind", "headers: { Accept: 1, Key: $K }",
       "warning: header `Accept` expects a string or an environment variable\n"},
      {"max_body not positive", "max_body: 0\n max_body: \"1MB\"",
       "warning: `max_body` expects a positive integer of bytes\n"
       "warning: `max_body` expects a positive integer of bytes\n"},
      {"retry extras must be calls", "retry: 2 constant",
       "warning: `retry` expects a count, then calls such as `backoff(constant)`\n"},
      {"cache not a call", "cache: 60s", "warning: `cache` expects a call such as `ttl(60s)`\n"},
  };
  for (const Row& row : rows) {
    std::string source = std::string("endpoint api {\n ") + row.entries + "\n}\n";
    EXPECT_EQ(findings_with_severity(source), row.expected) << "case: " << row.name;
  }
}

// The display of the type of the variable `name` declared in `text`.
std::string type_of(const std::string& text, const std::string& name) {
  syntax::ParseResult parsed = syntax::parse(text);
  // The fatal ASSERT_ macros need a function returning void, so a text that does not parse is
  // reported here and still goes on to the checker.
  EXPECT_TRUE(parsed.diagnostics.empty()) << text;
  SymbolIndex symbols;
  CheckResult result = check_program(parsed.program, &symbols);
  // A finding of either severity fails the calling row even when the type is right, so the sources
  // must draw none.
  for (const syntax::Diagnostic& diagnostic : result.diagnostics) {
    ADD_FAILURE() << diagnostic.message << " in\n" << text;
  }
  // The first variable of that name wins, so a row should declare the name it asks for once.
  for (const SymbolIndex::Variable& variable : symbols.variables) {
    if (variable.name == name) {
      return display_type(variable.type);
    }
  }
  // No row expects this text, so a name missing from the symbols shows up as a mismatch.
  return "(undeclared)";
}

TEST(ResponseAndErrorTypes, FieldsAndMethodsAreTyped) {
  // `r` is a bare response and `s` a result around one: rows read response fields straight from
  // `r` and reach error methods through the `Err` arm of `s`.
  const std::string head =
      "endpoint api { base: \"http://x\" }\ntype User { name: String }\n"
      "fetch api /u -> r: Response<User[]>\n"
      "fetch api /u -> s: Result<Response<User>, NotFound | Timeout>\n";
  // `statements` goes between the shared declarations and a closing `return s`. It is empty for
  // `r`, which the shared part already declares.
  struct Row {
    const char* name;
    const char* statements;
    const char* variable;
    const char* type;
  };
  // `e.kind` without the call is typed `?` and must draw no finding, unlike `e.kind()`, which is a
  // `String`. The method rows use a block as the `Err` arm because they need a `let` to give the
  // result a name that can be looked up.
  const Row rows[] = {
      {"response binding", "", "r", "Response<User[]>"},
      {"status", "let v = r.status", "v", "Integer"},
      {"headers", "let v = r.headers", "v", "?"},
      {"body", "let v = r.body", "v", "User[]"},
      {"ok of a response result", "match s {\n Ok(v) => v.body.name\n Err(e) => e.kind()\n}", "v",
       "Response<User>"},
      {"err binds an error", "match s {\n Ok(v) => 1\n Err(e) => 2\n}", "e", "Error"},
      {"kind", "match s {\n Ok(v) => 1\n Err(e) => {\n let m = e.kind()\n }\n}", "m", "String"},
      {"message", "match s {\n Ok(v) => 1\n Err(e) => {\n let m = e.message()\n }\n}", "m",
       "String"},
      {"status", "match s {\n Ok(v) => 1\n Err(e) => {\n let m = e.status()\n }\n}", "m",
       "Integer?"},
      {"payload", "match s {\n Ok(v) => 1\n Err(e) => {\n let m = e.payload()\n }\n}", "m", "?"},
      {"field read on an error stays quiet",
       "match s {\n Ok(v) => 1\n Err(e) => {\n let m = e.kind\n }\n}", "m", "?"},
  };
  for (const Row& row : rows) {
    // Returning `s` handles it in every row.
    EXPECT_EQ(type_of(head + row.statements + "\nreturn s\n", row.variable), row.type)
        << "case: " << row.name;
  }
}

// One statement must yield both findings. `r.body` is typed as `User`, so the misspelt `nme` one
// step further is caught too and gets a suggestion, while for `stauts` the help lists the fields
// of a response.
TEST(ResponseAndErrorTypes, UnknownResponseFieldsAreErrors) {
  EXPECT_EQ(testing::findings("endpoint api { base: \"http://x\" }\ntype User { name: String }\n"
                              "fetch api /u -> r: Response<User>\n"
                              "return [r.stauts, r.body.nme]\n"),
            "no field `stauts` on type `Response<User>` [help: a response has `status`, "
            "`headers` and `body`]\n"
            "no field `nme` on type `User` [help: did you mean `name`?]");
}

}  // namespace
}  // namespace quarn::analysis
