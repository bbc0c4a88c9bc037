"""run: results and their text, return rules, flows, matches, assertions, log lines on standard
output, and the messages of failed runs. Nothing here reaches the network."""
import pytest

import quarn


def chain(depth):
    """A record chain `{ next: { next: ... null } }` of `depth` records."""
    text = "null"
    for _ in range(depth):
        text = "{ next: " + text + " }"
    return text


def descend(depth):
    """A flow that calls itself once per record of a chain of `depth` records, and once more."""
    return (
        'flow down(node: Int) { match node { None => "bottom", Some(n) => { down(n.next) } } }\n'
        "down(" + chain(depth) + ")"
    )


@pytest.mark.parametrize(
    "src, expected",
    [
        pytest.param("", None, id="empty program"),
        pytest.param("type T { a: Int }\nlet x = 1\nlog x", None, id="no result value"),
        pytest.param('return "ok"', "ok", id="a string is returned unquoted"),
        pytest.param("let x = 1\nreturn x + 2", "3", id="a number's text"),
        pytest.param("return", "null", id="return without a value"),
        pytest.param("return 2.5", "2.5", id="a float"),
        pytest.param('return [1, "a", true, null]', '[1,"a",true,null]', id="a list displays"),
        pytest.param('return { b: 2, a: "x" }', '{"a":"x","b":2}', id="a record displays"),
        pytest.param("let x = 2\nx * 21", "42", id="the last expression statement"),
        pytest.param('return "a"\nreturn "b"', "a", id="the first return ends the script"),
        pytest.param('let name = "quarn"\nreturn "hi {name}!"', "hi quarn!", id="interpolation"),
        pytest.param("flow f(n: Int) { return n * 2 }\nf(21)", "42", id="a flow's value"),
        pytest.param("flow f(n: Int) { n * 2 }\nf(4) -> d\nreturn d + 1", "9", id="a flow bound"),
        pytest.param("flow f() { let a = 1 }\nf()", "null", id="a flow without a value"),
        pytest.param("flow f(n: Int) { return n }\nlet x = f(1)\nreturn x", "null",
                     id="a flow inside a let is not run"),
        pytest.param("flow f(a: Int) { return a }\nf(1, 2, 3)", "1", id="surplus arguments"),
        pytest.param("flow g(n: Int) { return n + 1 }\nflow f(n: Int) { g(n * 10) }\nf(4)", "41",
                     id="flows call flows"),
        pytest.param("let x = 5\nmatch x { None => 0, Some(v) => v + 1 }", "6",
                     id="a statement-level match"),
        pytest.param("let x = 5\nmatch x { v => v * 2 } -> d\nreturn [v, d]", "[5,10]",
                     id="pattern bindings stay visible"),
        pytest.param("let x = 1\nmatch x { v => { let w = v + 1\n log w } }\nreturn w", "2",
                     id="arm block lets stay visible"),
        pytest.param("let x = 1\nmatch x { v => { return 7 } } -> m\nreturn m + 1", "8",
                     id="return in an arm block ends only the arm"),
        pytest.param("let r = { a: 1 }\nmatch r.a { n => retry }", "1",
                     id="a retry without a request yields the scrutinee"),
        pytest.param(descend(199), "bottom", id="flows nest 200 deep"),
        pytest.param("return 9223372036854775807 + 1", "-9223372036854775808",
                     id="integer arithmetic wraps"),
    ],
)
def test_results(src, expected):
    assert quarn.run(src) == expected


@pytest.mark.parametrize(
    "src, message",
    [
        pytest.param("assert ( (1+2) )   ==4",
                     "assertion failed: 1 + 2 == 4 (left: 3, right: 4)",
                     id="an assertion quoted in printer form, with its operands"),
        pytest.param("assert -1 + 2 == -(1 + 2)",
                     "assertion failed: -1 + 2 == -(1 + 2) (left: 1, right: -3)",
                     id="an assertion keeps its grouping"),
        pytest.param('assert $HOME == "x"', 'assertion failed: $HOME == "x"',
                     id="an environment variable's value is never shown"),
        pytest.param('assert "a" == "b" and true', 'assertion failed: "a" == "b" and true',
                     id="an assertion with strings"),
        pytest.param("let x = 1\nmatch x { None => 0 }", "no match arm applied", id="no arm"),
        pytest.param("flow f(a: Int, b: Int) { return b }\nf(1)", "undefined variable `b`",
                     id="an unsupplied parameter"),
        pytest.param('let x = "a"\nreturn x - 1', "arithmetic requires numbers",
                     id="an evaluation failure"),
        pytest.param("flow f(n: Int) { f(n + 1) }\nf(0)", "flow `f` nested deeper than 200 calls",
                     id="endless recursion"),
        pytest.param("flow a() { b() }\nflow b() { a() }\na()",
                     "flow `a` nested deeper than 200 calls", id="endless mutual recursion"),
        pytest.param(descend(200), "flow `down` nested deeper than 200 calls",
                     id="one call too deep"),
    ],
)
def test_failures(src, message):
    with pytest.raises(RuntimeError) as raised:
        quarn.run(src)
    assert raised.value.args == (message,)


def test_compile_errors_raise_rendered_diagnostics():
    with pytest.raises(RuntimeError) as raised:
        quarn.run("let x = \nreturn y")
    text = raised.value.args[0]
    assert text.startswith("error: ")
    assert "--> <python>:" in text
    assert not quarn.is_valid("let x = \nreturn y")


def test_warnings_do_not_stop_a_run():
    src = 'endpoint Api { base: "http://127.0.0.1:9" }\nfetch Api /unused -> u\nreturn "ran"'
    assert quarn.check(src) != []
    assert quarn.is_valid(src)
    # The unused request is eliminated, so nothing is sent.
    assert quarn.run(src) == "ran"


def test_log_writes_plain_text_lines_in_order(capfd):
    print("before", flush=True)
    result = quarn.run(
        'let name = "ann"\n'
        "log name\n"
        'log "hi {name}"\n'
        "log [1, name]\n"
        "log { a: null }\n"
        "flow f(n: Int) { log n\n return n }\n"
        "f(7)\n"
    )
    print("after", flush=True)
    out, err = capfd.readouterr()
    assert result == "7"
    assert out == 'before\nann\nhi ann\n[1,"ann"]\n{"a":null}\n7\nafter\n'
    assert err == ""


def test_a_log_inside_an_expression_writes_to_standard_output(capfd):
    assert quarn.run('let v = match 1 { n => { log "inside"\n n + 1 } }\nreturn v') == "2"
    assert capfd.readouterr().out == "inside\n"


def test_log_lines_before_a_failure_stay_written(capfd):
    with pytest.raises(RuntimeError, match="^assertion failed: false$"):
        quarn.run('log "one"\nassert false\nlog "two"')
    assert capfd.readouterr().out == "one\n"


def test_runs_share_nothing():
    src = "let x = 1\nreturn x"
    assert [quarn.run(src) for _ in range(3)] == ["1", "1", "1"]


def test_arguments_are_bound_like_every_function():
    with pytest.raises(TypeError, match="src"):
        quarn.run(b"return 1")
    assert quarn.run(src="return 1") == "1"
