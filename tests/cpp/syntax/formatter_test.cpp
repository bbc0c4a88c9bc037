// The formatter: a table of sources and their canonical layout. Every row is also formatted a
// second time (the layout must be a fixed point) and checked to keep the source's tokens.
#include "syntax/formatter.h"

#include <gtest/gtest.h>

#include <string>

#include "syntax/lexer.h"

namespace quarn::syntax {
namespace {

// The kinds and texts of the tokens of `text`, one per line.
std::string token_dump(const std::string& text) {
  std::string out;
  // Naming the data member directly in the loop header keeps a temporary result alive until the
  // loop ends; going through a function that returns a reference to it might not.
  for (const Token& token : tokenize(text).tokens) {
    // The span is half-open, so end minus start is the token's length in bytes. Positions are left
    // out of the dump because formatting moves tokens, while their kinds, texts and order have to
    // stay the same.
    out += std::string(token_kind_text(token.kind)) + " " +
           text.substr(token.span.start, token.span.end - token.span.start) + "\n";
  }
  return out;
}

TEST(Formatter, CanonicalLayout) {
  struct Row {
    const char* name;
    const char* source;
    const char* formatted;
  };
  // Some spaces and line breaks in the source decide the layout. In xs[ 0 ][1] [2] the space makes
  // [2] a statement of its own, so it moves to a new line instead of joining the index. A list
  // broken anywhere, as in [1,\n2], gets one element per line, while [1, ...rest] stays whole. A
  // line that begins with | or -> continues its statement and is indented two further than it:
  // inside a flow, four spaces instead of two.
  const Row rows[] = {
      {"spacing between tokens", "let  x=f( a ,b )+-1*y . z", "let x = f(a, b) + -1 * y.z\n"},
      {"paths, params, stages and a typed binding",
       "fetch post api /users/{id}/orders body {a:1} params{ page : 2 limit:3 }|filter( . ok )"
       "|sort(by:.n desc)->r : Result< User , NotFound|Timeout >[]?",
       "fetch post api /users/{id}/orders body { a: 1 } params { page: 2 limit: 3 } "
       "| filter(.ok) | sort(by: .n desc) -> r: Result<User, NotFound | Timeout>[]?\n"},
      {"a path stays byte for byte, a headers clause is laid out like params",
       "fetch api /user-profiles/{ id }.json headers{\"X-A\":1 , b:2}|count()\n"
       "mock api { GET /v1.2/a-b -> 1 }",
       "fetch api /user-profiles/{ id }.json headers { \"X-A\": 1, b: 2 } | count()\n"
       "mock api { GET /v1.2/a-b -> 1 }\n"},
      {"an index stays attached, a list after a space stays apart",
       "let a = xs[ 0 ][1] [2]\nlog m[\"k\"] .b", "let a = xs[0][1]\n[2]\nlog m[\"k\"].b\n"},
      {"a fan-out stays on its statement's line",
       "fetch api /u/{ id }  for  id  in ids max 10->us : User[]\nload(i)for i in xs",
       "fetch api /u/{ id } for id in ids max 10 -> us: User[]\nload(i) for i in xs\n"},
      {"comparisons are not generic brackets", "assert a<b and c>d", "assert a < b and c > d\n"},
      {"two statements on a line are split", "let a = 1 let b = a", "let a = 1\nlet b = a\n"},
      {"a block with two statements breaks, one statement may stay",
       "flow f(a: Int) -> Int[] budget( requests: 1 ) { let b = a return [b] }\n"
       "match r { Ok(x) => { log x } Err(e) => 0 }",
       "flow f(a: Int) -> Int[] budget(requests: 1) {\n  let b = a\n  return [b]\n}\n"
       "match r {\n  Ok(x) => { log x }\n  Err(e) => 0\n}\n"},
      {"indentation follows brackets; continuation lines get two more",
       "flow f() {\nfetch api /x\n| take(2)\n-> xs\nreturn {\na: 1, b: [1,\n2]\n}\n}",
       "flow f() {\n  fetch api /x\n    | take(2)\n    -> xs\n  return {\n    a: 1,\n"
       "    b: [\n      1,\n      2\n    ]\n  }\n}\n"},
      {"declarations: entries and fields on their own lines",
       "endpoint api { base: \"https://x\" timeout: 5 s retry: 3 }\n"
       "type T { id: Int where (> 0) tags: String[] where (length in 1..10) }",
       "endpoint api {\n  base: \"https://x\"\n  timeout: 5 s\n  retry: 3\n}\n"
       "type T {\n  id: Int where (> 0)\n  tags: String[] where (length in 1..10)\n}\n"},
      {"comments stay where they were",
       "// head\n\n\n\nlet a = 1 // trailing\n// own line\nflow f() {\n"
       "    // inside\n  return a   // after return\n\n\n  // before the brace\n}\n// tail",
       "// head\n\nlet a = 1 // trailing\n// own line\nflow f() {\n  // inside\n"
       "  return a // after return\n\n  // before the brace\n}\n// tail\n"},
      {"blank lines: at most one, none after an opener or before a closer",
       "\n\nlet a = 1\n\n\n\nlet b = 2\nflow f() {\n\n  return 1\n\n}\n\n",
       "let a = 1\n\nlet b = 2\nflow f() {\n  return 1\n}\n"},
      {"strings and interpolations are kept byte for byte",
       "log \"a  {x+1}  b\"\nlog \"two\nlines\"", "log \"a  {x+1}  b\"\nlog \"two\nlines\"\n"},
      {"match arms with retry chains, spreads and lambdas",
       "let v = match r {Ok(x)=>x,Err(RateLimit)=>wait(1s) then retry Err(_)=>-1}\n"
       "let l = [1, ...rest]\nlet m = xs.map(x=>x.price*2)",
       "let v = match r {\n  Ok(x) => x,\n  Err(RateLimit) => wait(1s) then retry\n"
       "  Err(_) => -1\n}\nlet l = [1, ...rest]\nlet m = xs.map(x => x.price * 2)\n"},
      {"mocks, tests and servers",
       "mock api { GET /users/{id} -> { id: 1 } GET /x -> RateLimit({ wait: 5 }) }\n"
       "test \"t\" { using mock api\nassert 1 == 1 }\n"
       "server s { port: 8080 route GET /health -> \"ok\" }",
       "mock api {\n  GET /users/{id} -> { id: 1 }\n  GET /x -> RateLimit({ wait: 5 })\n}\n"
       "test \"t\" {\n  using mock api\n  assert 1 == 1\n}\n"
       "server s {\n  port: 8080\n  route GET /health -> \"ok\"\n}\n"},
      {"an empty text and a text of comments", "", ""},
      {"only a comment", "  // just this  ", "// just this\n"},
      {"carriage returns are dropped from line ends", "let a = 1\r\nlet b = 2\r\n",
       "let a = 1\nlet b = 2\n"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to every failure below, since the texts alone do not say which row they
    // came from.
    SCOPED_TRACE(row.name);
    FormatResult once = format_source(row.source);
    // Comparing text makes no sense after a failed format, and ASSERT ends the whole test here,
    // later rows included. The streamed message is evaluated only on failure, so front() is not
    // called for a row that formats.
    ASSERT_TRUE(once.formatted()) << once.diagnostics.front().message;
    EXPECT_EQ(once.text, row.formatted);
    // Formatting the output again must change nothing; otherwise a file would keep changing each
    // time it is formatted.
    EXPECT_EQ(format_source(once.text).text, once.text) << "not a fixed point";
    // This compares against the source and not the expected text, so a token that was dropped,
    // added or reordered shows up even if the row's expected layout has the same mistake.
    EXPECT_EQ(token_dump(once.text), token_dump(row.source));
  }
}

TEST(Formatter, TokensThatWouldMergeKeepASpace) {
  // The table joins a range and a field read, but `...` would then read as a spread.
  EXPECT_EQ(format_source("type T { a: Int where (in 1 .. .b) }").text,
            "type T { a: Int where (in 1.. .b) }\n");
  // The binary minus has a space on both sides and the unary one sits against its operand, which
  // keeps the two signs apart.
  EXPECT_EQ(format_source("let a = b - -c").text, "let a = b - -c\n");
}

TEST(Formatter, SyntaxErrorsLeaveTheTextAlone) {
  // The line break after = does not end the statement, so the parser goes on to the next token
  // looking for an expression and reports flow. The unclosed parameter list comes later in the
  // text, so its error is not the first.
  FormatResult result = format_source("let a = \nflow f( {");
  EXPECT_FALSE(result.formatted());
  // On failure the text is empty, not a copy of the source. A caller has to check formatted()
  // before writing the text back, or it would wipe the file.
  EXPECT_TRUE(result.text.empty());
  EXPECT_EQ(result.diagnostics.front().message, "expected an expression, found `flow`");
  // One character the lexer does not accept is enough to refuse the whole text, even after a
  // complete statement.
  EXPECT_FALSE(format_source("let a = 1 # no").formatted());
}

}  // namespace
}  // namespace quarn::syntax
