"""check and is_valid on the front end's diagnostics, and the rendered form raised by others."""
import pytest

import quarn


@pytest.mark.parametrize(
    "src, messages",
    [
        ("", []),
        ("let a = 1\nlet b = 2 #\n", ["unexpected character `#`"]),
        ("let b = #", ["unexpected character `#`", "expected an expression, found end of input"]),
        ("let s = \"open", ["unterminated string literal"]),
        ("}", ["expected an expression, found `}`"]),
        ("flow f() budget(requests: -1) { }",
         ["a budget value must be a non-negative integer (e.g. `requests: 3`)"]),
        ("test { }", ["expected a test description string after `test`"]),
        ("fetch api /items | frobnicate(1)",
         ["unknown pipeline operator `frobnicate` (expected filter, map, sort, limit/take, skip, "
          "pluck, reverse, unique, flatten, count or sum)"]),
        ("let x = \"{1 +}\"", ["invalid interpolation `{1 +}` in string literal"]),
        # Lexical messages come before the parser's.
        ("flow { } let a = #", ["unexpected character `#`", "expected an identifier, found `{`"]),
    ],
)
def test_messages(src, messages):
    assert quarn.check(src) == messages
    assert quarn.is_valid(src) is (messages == [])


def test_two_broken_flows_keep_the_valid_one_between():
    src = "flow a( { }\nflow ok() { return 1 }\nflow b() { let = 2 }\n"
    assert len(quarn.check(src)) == 2


@pytest.mark.parametrize("opener", ["(", "[", "-", "not ", "match x { _ => ", "{ a: "])
def test_deep_nesting_is_a_diagnostic_not_a_crash(opener):
    messages = quarn.check("let x = " + opener * 100_000)
    assert "nesting deeper than 256 levels is not supported" in messages


def test_long_operator_chains_are_bounded_too():
    assert "nesting deeper than 256 levels is not supported" in quarn.check(
        "let x = " + "1 + " * 100_000 + "1")
    assert quarn.is_valid("let x = " + "1 + " * 200 + "1")


def test_rendered_diagnostics_of_a_parse_error():
    with pytest.raises(RuntimeError) as raised:
        quarn.json_schema("let a = 1\nlet b = 2 #\n")
    assert raised.value.args == (
        "error: unexpected character `#`\n"
        "  --> <python>:2:11\n"
        "  |\n"
        "2 | let b = 2 #\n"
        "  |           ^\n"
        "\n",
    )
