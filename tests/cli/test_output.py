"""What the `quarn` command writes for people and for machines: the JSON documents of
`--format json` (validated against the schemas in docs/schemas), colour,
where diagnostics go, programs gathered from directories, exit statuses of test runs, and JUnit
reports of programs that do not compile."""
import json
import pathlib
import xml.etree.ElementTree as ElementTree

import jsonschema
import pytest
import referencing

from test_cli import EXAMPLES, FAILING, cli, installed_command, write  # noqa: F401

SCHEMAS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "schemas"


def validator(name):
    """A validator for docs/schemas/NAME.schema.json that resolves references between the
    schemas of the folder."""
    schemas = [json.loads(path.read_text()) for path in sorted(SCHEMAS.glob("*.schema.json"))]
    registry = referencing.Registry().with_resources(
        (schema["$id"], referencing.Resource.from_contents(schema)) for schema in schemas)
    schema = json.loads((SCHEMAS / f"{name}.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema, registry=registry)


def json_of(name, result):
    """The JSON document `result` printed, after checking it against schema `name`."""
    document = json.loads(result.stdout)
    validator(name).validate(document)
    return document


# ------------------------------------------------------------------------------------------
# JSON
# ------------------------------------------------------------------------------------------

def test_check_json_lists_every_diagnostic(tmp_path):
    typos = EXAMPLES / "typos.qn"
    warning = write(tmp_path, "w.qn",
                    'endpoint api { base: "https://x.example" }\nfetch api /a -> unused\n')
    result = cli("check", "--format", "json", typos, warning)
    assert (result.returncode, result.stderr) == (1, "")
    document = json_of("check", result)
    found = document["diagnostics"]
    assert len(found) == len(quarn_check(typos)) + 1
    assert (document["errors"], document["warnings"]) == (len(found) - 1, 1)
    first = found[0]
    assert (first["file"], first["line"], first["column"]) == (str(typos), 11, 16)
    assert first["end"] == {"line": 11, "column": 17}
    assert (first["severity"], first["message"]) == ("error", "unexpected character `#`")
    assert found[-1]["severity"] == "warning" and found[-1]["file"] == str(warning)

    leak = cli("check", "--format", "json", "-", stdin=(
        'endpoint api { base: "https://x.example" }\n'
        "fetch api /a -> t: Secret\nlog t\n"))
    [secret] = json_of("check", leak)["diagnostics"]
    assert (secret["file"], secret["line"], secret["column"], secret["end"]) == (
        "<stdin>", 3, 5, {"line": 3, "column": 6})
    assert secret["help"] == "redact it (don't log it / don't put it in the response)"
    assert secret["notes"] == [
        {"message": "secret-leak analysis: values typed `Secret` are tracked into every sink"}]

    clean = cli("check", "--format", "json", EXAMPLES / "orders.qn")
    assert clean.returncode == 0
    assert json_of("check", clean) == {"diagnostics": [], "errors": 0, "warnings": 0}


def quarn_check(path):
    import quarn
    return quarn.check(path.read_text())


def test_test_json_reports_outcomes_and_compile_errors(tmp_path):
    failing = write(tmp_path, "a.qn", FAILING)
    broken = write(tmp_path, "b.qn", "test \"x\" { assert }\n")
    result = cli("test", "--format", "json", failing, broken)
    assert result.returncode == 1
    document = json_of("test", result)
    assert [(t["name"], t["outcome"]) for t in document["tests"]] == [
        ("reads <the> user & more", "passed"), ('wrong \\"name\\"', "failed"),
        ("no mock means no canned answer", "failed")]
    assert document["tests"][0]["failure"] is None
    assert document["tests"][1]["failure"].startswith("assertion failed: user.name == ")
    assert all(t["file"] == str(failing) and t["duration"] >= 0 for t in document["tests"])
    assert (document["passed"], document["failed"]) == (1, 2)
    assert document["diagnostics"] and document["diagnostics"][0]["file"] == str(broken)


def test_explain_json_describes_every_plan():
    for example in sorted(EXAMPLES.glob("*.qn")):
        if example.name == "typos.qn":
            continue
        result = cli("explain", "--format", "json", example)
        assert result.returncode == 0, result.stderr
        json_of("explain", result)
    fanout = json_of("explain", cli("explain", "--format", "json", EXAMPLES / "fanout.qn"))
    dashboard = next(b for b in fanout["blocks"] if b["kind"] == "flow")
    assert dashboard["name"] == "dashboard" and dashboard["params"] == ["id"]
    assert dashboard["cost"] == {"requests": 3, "parallel": 3, "hops": 1}
    assert dashboard["budget"] == {"requests": 3, "parallel": 3, "hops": 1}
    first_wave = dashboard["waves"][0]
    assert [op["operation"] for op in first_wave] == [
        "fetch users /users/{..}", "fetch orders /orders", "fetch stock /levels/{..}"]
    assert [b["kind"] for b in fanout["blocks"]][-1] == "test"


# ------------------------------------------------------------------------------------------
# Colour
# ------------------------------------------------------------------------------------------

def test_colour_follows_the_option_and_no_color(tmp_path):
    program = write(tmp_path, "t.qn", FAILING)
    escape = "\x1b["
    # Captured output is no terminal: no colour unless asked for.
    assert escape not in cli("test", program).stdout
    coloured = cli("test", "--color", "always", program)
    assert escape + "1;32mPASS" in coloured.stdout and escape + "1;31mFAIL" in coloured.stdout
    assert escape not in cli("test", "--color=never", program).stdout
    diagnostics = cli("check", "--color", "always", EXAMPLES / "typos.qn").stderr
    assert diagnostics.startswith(escape + "1;31merror")
    bad = cli("check", "--color", "sometimes", EXAMPLES / "typos.qn")
    assert bad.returncode == 2 and "unknown colour mode `sometimes`" in bad.stderr


def test_no_color_turns_automatic_colour_off(tmp_path):
    pty = pytest.importorskip("pty")
    import os
    import subprocess
    from test_cli import QUARN
    program = write(tmp_path, "t.qn", FAILING)

    def on_a_terminal(env):
        leader, follower = pty.openpty()
        try:
            subprocess.run([QUARN, "test", str(program)], stdout=follower, stderr=follower,
                           env=env, timeout=60)
            os.close(follower)
            follower = -1
            chunks = []
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks).decode()
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)

    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    assert "\x1b[1;32mPASS" in on_a_terminal(env)
    assert "\x1b[" not in on_a_terminal({**env, "NO_COLOR": "1"})


# ------------------------------------------------------------------------------------------
# Programs from directories, exit statuses, JUnit
# ------------------------------------------------------------------------------------------

def test_directories_are_searched_in_sorted_order(tmp_path):
    write(tmp_path, "b.qn", 'test "in b" { assert 1 == 1 }\n')
    (tmp_path / "a" / "deeper").mkdir(parents=True)
    write(tmp_path / "a" / "deeper", "z.qn", 'test "in a/deeper/z" { assert 1 == 1 }\n')
    write(tmp_path / "a", "y.qn", 'test "in a/y" { assert 1 == 1 }\n')
    (tmp_path / ".hidden").mkdir()
    write(tmp_path / ".hidden", "h.qn", "this is no program")
    write(tmp_path, "notes.txt", "not a program")
    result = cli("test", "--format", "json", tmp_path)
    assert result.returncode == 0, result.stderr
    names = [t["name"] for t in json.loads(result.stdout)["tests"]]
    assert names == ["in a/deeper/z", "in a/y", "in b"]
    text = cli("test", tmp_path).stdout
    assert text.index(str(tmp_path / "a" / "y.qn")) < text.index(str(tmp_path / "b.qn"))
    assert cli("check", tmp_path).returncode == 0

    empty = tmp_path / "empty"
    empty.mkdir()
    for command in ("check", "test"):
        nothing = cli(command, empty)
        assert nothing.returncode == 2 and f"no `.qn` files in `{empty}`" in nothing.stderr


def test_a_run_without_tests_exits_5(tmp_path):
    none = cli("test", write(tmp_path, "none.qn", "let x = 1\n"))
    assert (none.returncode, none.stdout) == (5, "0 passed, 0 failed\n")
    assert "no test ran" in none.stderr


def test_junit_reports_a_program_that_does_not_compile(tmp_path):
    good = write(tmp_path, "good.qn", 'test "fine" { assert true }\n')
    broken = write(tmp_path, "broken.qn", 'test "never runs" { assert 1 + }\n')
    report = tmp_path / "junit.xml"
    result = cli("test", "--junit-xml", report, good, broken)
    assert result.returncode == 1
    assert f"--> {broken}:" in result.stderr
    root = ElementTree.parse(report).getroot()
    assert (root.get("tests"), root.get("failures")) == ("2", "1")
    suites = root.findall("testsuite")
    assert [s.get("name") for s in suites] == [str(good), str(broken)]
    case = suites[1].find("testcase")
    assert case.get("name") == "compile"
    failure = case.find("failure")
    assert failure.get("message").startswith("error: ")
    assert f"--> {broken}:1:" in failure.text
