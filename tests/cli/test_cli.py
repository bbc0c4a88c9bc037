"""The `quarn` command, run as installed: every subcommand on the example programs, exit
statuses and messages of misuse, record and replay against the demo API in a child process,
the test runner with its JUnit report, and the type stubs installed beside the module."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import xml.etree.ElementTree as ElementTree

import pytest

import quarn

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# `pip install .` puts the command on the PATH, or at least into the interpreter's scripts folder.
QUARN = shutil.which("quarn") or shutil.which("quarn", path=sysconfig.get_path("scripts"))


@pytest.fixture(autouse=True, scope="module")
def installed_command():
    assert QUARN is not None, "the quarn command is not installed (run `pip install .`)"


def cli(*args, stdin=None, cwd=None):
    return subprocess.run([QUARN, *map(str, args)], input=stdin, capture_output=True,
                          text=True, timeout=60, cwd=cwd)


def write(folder, name, text):
    path = folder / name
    path.write_text(text)
    return path


# ------------------------------------------------------------------------------------------
# The command itself
# ------------------------------------------------------------------------------------------

def test_version_and_help():
    assert cli("--version").stdout == "quarn 0.1.0\n"
    overview = cli("--help")
    assert overview.returncode == 0
    for command in ("check", "explain", "run", "test", "schema", "inspect"):
        assert f"\n  {command} " in overview.stdout
        help_text = cli(command, "--help")
        assert help_text.returncode == 0 and help_text.stdout.startswith(f"usage: quarn {command}")


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param([], "usage: quarn", id="no command"),
        pytest.param(["frobnicate"], "unknown command `frobnicate`", id="unknown command"),
        pytest.param(["--frob"], "unknown option `--frob`", id="unknown top-level option"),
        pytest.param(["run", "--frob", "x.qn"], "unknown option `--frob`", id="unknown option"),
        pytest.param(["test", "-k"], "option `-k` needs a value", id="option without value"),
        pytest.param(["run"], "missing FILE", id="no file"),
        pytest.param(["run", "a.qn", "b.qn"], "expected one FILE, got 2", id="two files"),
        pytest.param(["run", "no/such.qn"], "cannot read `no/such.qn`: No such file",
                     id="missing file"),
        pytest.param(["run", "."], "cannot read `.`: Is a directory", id="a directory"),
        pytest.param(["explain", "--format", "png", "x.qn"], "unknown format `png`",
                     id="unknown format"),
        pytest.param(["run", "--record", "a.json", "--replay", "b.json", "x.qn"],
                     "cannot be used together", id="record and replay"),
    ],
)
def test_misuse_is_a_clear_error_with_status_2(args, message):
    result = cli(*args)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""


def test_files_that_are_not_text_are_refused(tmp_path):
    path = tmp_path / "binary.qn"
    path.write_bytes(b"return 1\xff\xfe")
    result = cli("check", path)
    assert result.returncode == 2 and "not UTF-8 text" in result.stderr
    # A pipe is read to its end, as standard input is (`quarn check <(command)`), and a fifo
    # that nobody writes to reads as empty at once instead of waiting for a writer.
    result = subprocess.run(["bash", "-c", f"{QUARN} check <(printf 'return 1 +')"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1 and "error" in result.stdout + result.stderr
    fifo = tmp_path / "program.qn"
    os.mkfifo(fifo)
    result = subprocess.run([QUARN, "check", str(fifo)], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr


# ------------------------------------------------------------------------------------------
# check, explain, schema, inspect
# ------------------------------------------------------------------------------------------

def test_check_renders_diagnostics_under_the_path():
    typos = EXAMPLES / "typos.qn"
    result = cli("check", typos, EXAMPLES / "orders.qn")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.count(f"--> {typos}:") == len(quarn.check(typos.read_text()))
    assert "unknown pipeline operator `frobnicate`" in result.stderr
    clean = cli("check", *sorted(p for p in EXAMPLES.glob("*.qn") if p.name != "typos.qn"))
    assert (clean.returncode, clean.stdout, clean.stderr) == (0, "", "")


def test_check_reads_standard_input_and_warnings_pass():
    program = 'endpoint api { base: "https://x.example" }\nfetch api /a -> unused\n'
    result = cli("check", "-", stdin=program)
    assert (result.returncode, result.stdout) == (0, "")
    assert "warning" in result.stderr and "--> <stdin>:2:" in result.stderr


def test_explain_matches_the_module_and_reports_errors():
    source = (EXAMPLES / "shop.qn").read_text()
    assert cli("explain", EXAMPLES / "shop.qn").stdout == quarn.explain(source)
    broken = cli("explain", EXAMPLES / "typos.qn")
    assert broken.returncode == 1 and "--> " in broken.stderr and broken.stdout == ""


def test_explain_dot_draws_waves_and_dependencies():
    result = cli("explain", "--format", "dot", EXAMPLES / "fanout.qn")
    assert result.returncode == 0
    graph = result.stdout
    assert graph.startswith("digraph plan {") and graph.endswith("}\n")
    # The three fetches of the dashboard share the rank of wave 1; the match depends on one.
    first_wave = re.search(r"rank=same;\n(.*?)\n    }", graph, re.S).group(1)
    assert first_wave.count("fetch ") == 3
    assert re.search(r"b\d+_2 -> b\d+_3;", graph)
    assert 'label="flow dashboard(id)"' in graph
    if shutil.which("dot") is None:
        pytest.skip("Graphviz is not installed")
    for example in sorted(EXAMPLES.glob("*.qn")):
        if example.name == "typos.qn":
            continue
        dot = cli("explain", "--format", "dot", example).stdout
        svg = subprocess.run(["dot", "-Tsvg"], input=dot, capture_output=True, text=True)
        assert svg.returncode == 0, (example, svg.stderr)
        assert "<svg" in svg.stdout


def test_dot_labels_are_escaped(tmp_path):
    raw = 'say \\"hi\\" \\\\ there'  # the description as written between the quotes
    path = write(tmp_path, "quotes.qn", f'test "{raw}" {{ let a = 1\n assert a == 1 }}\n')
    dot = cli("explain", "--format", "dot", path).stdout
    escaped = raw.replace("\\", "\\\\").replace('"', '\\"')
    assert f'label="test {escaped}"' in dot
    if shutil.which("dot"):
        svg = subprocess.run(["dot", "-Tsvg"], input=dot, capture_output=True, text=True)
        assert svg.returncode == 0, svg.stderr


def test_schema_and_inspect_print_what_the_module_returns(tmp_path):
    orders = EXAMPLES / "orders.qn"
    schema = cli("schema", "--title", "Orders", orders)
    assert schema.returncode == 0
    assert schema.stdout == quarn.json_schema(orders.read_text(), title="Orders") + "\n"
    assert json.loads(schema.stdout)["title"] == "Orders"
    assert cli("schema", write(tmp_path, "none.qn", "return 1\n")).stdout == ""
    broken = cli("schema", write(tmp_path, "bad.qn", "type {\n"))
    assert broken.returncode == 1 and broken.stdout == "" and "bad.qn" in broken.stderr

    sample = '{"id": 1, "tags": [{"name": "a"}]}'
    inspected = cli("inspect", "--name", "Item", write(tmp_path, "sample.json", sample))
    assert inspected.returncode == 0
    assert inspected.stdout.rstrip("\n") == quarn.inspect(sample, name="Item").rstrip("\n")
    invalid = cli("inspect", write(tmp_path, "invalid.json", "{"))
    assert invalid.returncode == 1 and "invalid JSON" in invalid.stderr


# ------------------------------------------------------------------------------------------
# run, record and replay
# ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "flags, program, stdout",
    [
        pytest.param([], 'log "hello"\nreturn "ok"', "hello\nok\n", id="logs then the result"),
        pytest.param([], "let x = 1", "", id="no result prints nothing"),
        pytest.param([], "return { b: 2, a: [1] }", '{"a":[1],"b":2}\n', id="display text"),
        pytest.param(["--json"], "return { b: 2, a: [1, 2.5] }", '{"a":[1,2.5],"b":2}\n',
                     id="json: a record"),
        pytest.param(["--json"], 'return "text"', '"text"\n', id="json: a string stays quoted"),
        pytest.param(["--json"], "let x = 1", "null\n", id="json: no result is null"),
    ],
)
def test_run_prints_the_result(tmp_path, flags, program, stdout):
    result = cli("run", *flags, write(tmp_path, "p.qn", program))
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, "")


def test_run_failures_go_to_standard_error(tmp_path):
    failed = cli("run", write(tmp_path, "p.qn", "let x = 1\nassert x == 2\n"))
    assert (failed.returncode, failed.stdout) == (1, "")
    assert failed.stderr == "assertion failed: x == 2 (left: 1, right: 2)\n"
    broken = cli("run", EXAMPLES / "typos.qn")
    assert broken.returncode == 1 and f"--> {EXAMPLES / 'typos.qn'}:" in broken.stderr


@pytest.fixture
def demo_api():
    """The demo API in a child process on a free port; yields a function that rewrites an
    example's base address to it."""
    server = subprocess.Popen([sys.executable, str(EXAMPLES / "demo_api.py"), "0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = re.search(r":(\d+)", server.stdout.readline()).group(1)
        yield lambda text: text.replace("127.0.0.1:8765", f"127.0.0.1:{port}")
    finally:
        server.terminate()
        server.wait(timeout=10)


def test_retry_example_against_the_demo_api(tmp_path, demo_api):
    program = write(tmp_path, "retry.qn", demo_api((EXAMPLES / "retry.qn").read_text()))
    result = cli("run", program)
    assert (result.returncode, result.stdout) == (0, "asked the stock service\n17\n")


def test_paged_catalog_example_follows_every_page(demo_api, monkeypatch):
    monkeypatch.setenv("SHOP_HOST", demo_api("127.0.0.1:8765"))
    result = cli("run", EXAMPLES / "paged_catalog.qn")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == ['page 1: status 200, link </catalog?page=2>; rel="next"',
                         'page 2: status 200, link </catalog?page=3>; rel="next"',
                         "page 3: status 200, link null"]
    assert [product["name"] for product in json.loads(lines[3])] == [
        "kettle", "teapot", "mug", "saucer", "spoon"]


def test_record_then_replay_without_the_network(tmp_path, demo_api):
    program = write(tmp_path, "shop.qn", demo_api((EXAMPLES / "record_replay.qn").read_text()))
    cassette = tmp_path / "shop.json"
    recorded = cli("run", "--record", cassette, program)
    assert (recorded.returncode, recorded.stdout) == (0, "Ann, Bob and nobody\n")
    document = json.loads(cassette.read_text())
    assert document["quarn_recordings"] == 1
    assert sorted(document["entries"]) == ["GET shop/users/1", "GET shop/users/2",
                                           "GET shop/users/99"]
    assert document["entries"]["GET shop/users/1"]["ok"]["name"] == "Ann"
    assert document["entries"]["GET shop/users/99"]["err"]["status"] == 404

    # Recording the same answers again leaves the file byte for byte as it was.
    first = cassette.read_bytes()
    assert cli("run", "--record", cassette, program).returncode == 0
    assert cassette.read_bytes() == first

    # The replay needs no server: point the program at a closed port.
    offline = write(tmp_path, "offline.qn", program.read_text().replace(
        re.search(r"127\.0\.0\.1:\d+", program.read_text()).group(0), "127.0.0.1:9"))
    replayed = cli("run", "--replay", cassette, offline)
    assert (replayed.returncode, replayed.stdout) == (0, "Ann, Bob and nobody\n")


def test_replay_of_an_unrecorded_request_fails(tmp_path):
    cassette = write(tmp_path, "empty.json", '{"quarn_recordings": 1, "entries": {}}')
    program = write(tmp_path, "p.qn",
                    'endpoint api { base: "http://127.0.0.1:9" }\n'
                    "fetch api /users params { page: 2 } -> users\nreturn users\n")
    result = cli("run", "--replay", cassette, program)
    assert result.returncode == 1
    assert result.stderr == ("no recorded response for `GET api/users?page=2` \u2014 "
                             "capture it with `--record` first\n")


@pytest.mark.parametrize(
    "content, message",
    [
        pytest.param("", "invalid JSON", id="empty"),
        pytest.param('{"name": "a package"}', "not a quarn recordings file", id="foreign"),
        pytest.param('{"quarn_recordings": 9, "entries": {}}', "unsupported recordings version 9",
                     id="another version"),
        pytest.param('{"quarn_recordings": 1, "entries": {"GET a/": 3}}', "entry `GET a/`",
                     id="bad entry"),
    ],
)
def test_bad_cassettes_are_named_with_status_2(tmp_path, content, message):
    cassette = write(tmp_path, "c.json", content)
    program = write(tmp_path, "p.qn", "return 1\n")
    for command in (["run", "--replay"], ["run", "--record"], ["test", "--replay"]):
        result = cli(*command, cassette, program)
        assert result.returncode == 2, command
        assert f"`{cassette}`" in result.stderr and message in result.stderr
    assert cassette.read_text() == content  # recording never overwrote it
    missing = cli("run", "--replay", tmp_path / "none.json", program)
    assert missing.returncode == 2 and "none.json" in missing.stderr


# ------------------------------------------------------------------------------------------
# test
# ------------------------------------------------------------------------------------------

LINE = re.compile(r"^(PASS|FAIL)  (.*) \(\d+\.\d ms\)(?:: (.*))?$")


def test_the_example_tests_pass():
    for example, count in (("mocked_tests.qn", 4), ("fanout.qn", 1), ("real_api.qn", 2)):
        result = cli("test", EXAMPLES / example)
        assert result.returncode == 0, result.stdout + result.stderr
        lines = result.stdout.splitlines()
        assert lines[-1] == f"{count} passed, 0 failed"
        assert all(LINE.match(line).group(1) == "PASS" for line in lines[:-1])


FAILING = """\
endpoint api { base: "http://127.0.0.1:9" }
mock api { GET /users/{id} -> { id: 7, name: "Ann" } }
test "reads <the> user & more" {
  using mock api
  fetch api /users/7 -> user
  assert user.name == "Ann"
}
test "wrong \\"name\\"" {
  using mock api
  fetch api /users/7 -> user
  assert user.name == "<Bob> & 'co'"
}
test "no mock means no canned answer" {
  fetch api /users/7 -> user
  assert user.id == 7
}
"""


def test_failures_are_reported_in_order_and_in_junit_xml(tmp_path):
    program = write(tmp_path, "t.qn", FAILING)
    report = tmp_path / "junit.xml"
    result = cli("test", "--junit-xml", report, program)
    assert result.returncode == 1
    lines = [LINE.match(line).groups() for line in result.stdout.splitlines()[:-1]]
    assert [(status, name) for status, name, _ in lines] == [
        ("PASS", "reads <the> user & more"), ("FAIL", 'wrong \\"name\\"'),
        ("FAIL", "no mock means no canned answer")]
    assert lines[1][2] == ("assertion failed: user.name == \"<Bob> & 'co'\" "
                           "(left: \"Ann\", right: \"<Bob> & 'co'\")")
    assert result.stdout.splitlines()[-1] == "1 passed, 2 failed"

    suite = ElementTree.parse(report).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("3", "2")
    cases = suite.findall("testcase")
    assert [case.get("name") for case in cases] == [name for _, name, _ in lines]
    assert cases[0].find("failure") is None
    assert cases[1].find("failure").get("message") == lines[1][2]


def test_k_selects_tests_by_substring(tmp_path):
    program = write(tmp_path, "t.qn", FAILING)
    result = cli("test", "-k", "user", program)
    assert result.returncode == 0
    assert result.stdout.splitlines()[-1] == "1 passed, 0 failed"
    nothing = cli("test", "-k", "nothing", program)
    assert (nothing.returncode, nothing.stdout) == (5, "0 passed, 0 failed\n")
    assert "no test ran (none matched `-k nothing`)" in nothing.stderr


def test_tests_replay_from_a_cassette(tmp_path):
    cassette = write(tmp_path, "c.json", json.dumps({
        "quarn_recordings": 1,
        "entries": {"GET api/users/7": {"ok": {"id": 7, "name": "Ann"}}}}))
    program = write(tmp_path, "t.qn",
                    'endpoint api { base: "http://127.0.0.1:9" }\n'
                    'test "replayed" {\n  fetch api /users/7 -> u\n  assert u.name == "Ann"\n}\n')
    result = cli("test", "--replay", cassette, program)
    assert (result.returncode, result.stdout.splitlines()[-1]) == (0, "1 passed, 0 failed")


# ------------------------------------------------------------------------------------------
# Type stubs
# ------------------------------------------------------------------------------------------

def test_type_stubs_sit_beside_the_module(tmp_path):
    folder = pathlib.Path(quarn.__file__).parent
    stub = folder / "quarn.pyi"
    text = stub.read_text()
    assert (folder / "quarn-stubs" / "__init__.pyi").read_text() == text
    for name in ("check", "is_valid", "explain", "run", "inspect", "json_schema"):
        assert f"def {name}(" in text
        assert getattr(quarn, name).__doc__.splitlines()[-1].strip() in text
    pytest.importorskip("mypy")
    user = write(tmp_path, "user.py",
                 "import quarn\n"
                 "messages: list[str] = quarn.check('')\n"
                 "schema: str | None = quarn.json_schema('', title='t')\n"
                 "result: int = quarn.run('')\n"
                 "quarn.inspect('{}', nam='x')\n")
    env = dict(os.environ)
    # Installed into site-packages, mypy finds `quarn-stubs` by itself; installed elsewhere
    # (pip --target), it is pointed at the stub beside the module.
    if str(folder) not in __import__("site").getsitepackages():
        env["MYPYPATH"] = str(folder)
    checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir",
                              os.devnull, "--python-executable", sys.executable, str(user)],
                             capture_output=True, text=True, env=env, cwd=tmp_path)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2, checked.stdout
    assert "user.py:4: error: Incompatible types in assignment" in errors[0]
    assert 'user.py:5: error: Unexpected keyword argument "nam" for "inspect"' in errors[1]
