"""`quarn fmt`: the canonical layout on every example and on a corpus of generated layouts of
many programs (formatting twice gives what formatting once gives; the diagnostics and the plans
stay the same), and the command's modes: rewrite, --check, --diff, directories, errors."""
import difflib
import pathlib
import random
import re
import shutil
import subprocess
import sysconfig

import pytest

import quarn

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
QUARN = shutil.which("quarn") or shutil.which("quarn", path=sysconfig.get_path("scripts"))


def cli(*args, stdin=None):
    return subprocess.run([QUARN, *map(str, args)], input=stdin, capture_output=True, text=True,
                          timeout=60)


def fmt(text):
    result = cli("fmt", "-", stdin=text)
    assert result.returncode == 0, result.stderr
    return result.stdout


def assert_same_program(before, after):
    """The formatted text means what the original meant: same diagnostics, same plans."""
    assert quarn.check(after) == quarn.check(before)
    if quarn.is_valid(before):
        assert quarn.explain(after) == quarn.explain(before)


# ------------------------------------------------------------------------------------------
# The layout
# ------------------------------------------------------------------------------------------

FORMATTABLE = sorted(p for p in EXAMPLES.glob("*.qn") if p.name != "typos.qn")


@pytest.mark.parametrize("path", FORMATTABLE, ids=lambda p: p.name)
def test_examples_are_formatted_and_formatting_keeps_them(path):
    text = path.read_text()
    assert fmt(text) == text, "run `quarn fmt examples` to format it"
    squeezed = re.sub(r"\n[ \t]+", "\n", text)  # every indentation gone
    assert fmt(squeezed) == text
    assert_same_program(squeezed, text)


# Programs that cover every construct, laid out at random below.
SNIPPETS = [
    'server s { port: 8080 base: "/api" route GET /users/{id} budget(requests: 2) -> {'
    ' return { id: id } } route POST /items -> [body, query] }',
    'mock m { GET /x -> [1, 2.5, ...xs] POST /y -> RateLimit({ wait: 5 }) }\n'
    'test "t {x}" { using mock m assert 1 < 2 and not false or -1 + 2 == -(1 + 2) }',
    'endpoint api { base: "https://a.example" auth: Bearer($TOKEN) timeout: 5s cache: ttl(30s) }\n'
    'type api.Tag { label: String where (length in 1..20), weight: Float? }\n'
    'fetch get api /tags/{1 + 2}/x params { a: 1, b: "two" } | unique(by: .label) | reverse()'
    ' | sum(by: .weight) -> total: Result<Float, NotFound | Timeout>\n'
    'let x = match total { Ok(n) => n Err(NotFound) => 0 Err(Timeout) => wait(1s) then retry'
    ' Err(_) => { log "failed" return null } }\n'
    'parallel { fetch api /a -> a fetch api /b | map(t => { v: t.label, w: [t, ...[]] }) -> b }\n'
    'return { x: x, list: [a, b], flag: true }',
]


def quarn_unit(i):
    source = (ROOT / "bench" / "check_bench.py").read_text()
    template = re.search(r'return f"""\n(.*?)"""', source, re.S).group(1)
    return template.replace("{{", "\0").replace("}}", "\1").replace("{i}", str(i)) \
        .replace("\0", "{").replace("\1", "}")


# A path is one token: white space inside it would end it.
PATH = r'/(?:[^\s/{}?#|,()\[\]"-]|-(?!>)|\{[^{}]*\}|/(?!/))*'
TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|//[^\n]*|' + PATH +
                   r'|\d+\.\d+|\$?\w+|\.\.\.|\.\.|->|=>|==|!=|<=|>=|\S')


def scrambled(text, rng):
    """`text` with a random layout: the same tokens, any white space and comments between."""
    tokens = [t for t in TOKEN.findall(text) if not t.startswith("//")]
    out = [tokens[0]]
    for left, right in zip(tokens, tokens[1:]):
        roll = rng.random()
        if roll < 0.15:
            separator = "\n"
        elif roll < 0.2:
            separator = "\n\n\n  "
        elif roll < 0.25:
            separator = "  // note %d\n" % rng.randrange(100)
        elif roll < 0.3 and TOKEN.findall(left + right) == [left, right] and not (
                left.startswith("/") or right.startswith("/")):
            separator = ""
        else:
            separator = " " * rng.randrange(1, 4)
        out.append(separator + right)
    return "".join(out)


def corpus():
    programs = [p.read_text() for p in FORMATTABLE] + SNIPPETS + [quarn_unit(i) for i in range(3)]
    rng = random.Random(14)
    return [scrambled(program, rng) for program in programs for _ in range(6)]


def test_generated_layouts_format_to_a_fixed_point_with_the_same_meaning():
    for text in corpus():
        once = fmt(text)
        assert fmt(once) == once, "".join(difflib.unified_diff(
            once.splitlines(True), fmt(once).splitlines(True)))
        assert_same_program(text, once)
        # Comments survive, in their order.
        assert re.findall(r"// note \d+", once) == re.findall(r"// note \d+", text)


# ------------------------------------------------------------------------------------------
# The command
# ------------------------------------------------------------------------------------------

MESSY = "let  a=1\nflow f(){ let b = a return b }\n"
TIDY = "let a = 1\nflow f() {\n  let b = a\n  return b\n}\n"


def test_rewrites_files_and_directories_in_sorted_order(tmp_path):
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "two.qn").write_text(MESSY)
    (tmp_path / "a.qn").write_text(TIDY)
    (tmp_path / "notes.txt").write_text(MESSY)
    (tmp_path / "c.qn").write_text(MESSY)
    result = cli("fmt", tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"reformatted {tmp_path / 'b' / 'two.qn'}\n" \
                            f"reformatted {tmp_path / 'c.qn'}\n"
    for name in ("b/two.qn", "a.qn", "c.qn"):
        assert (tmp_path / name).read_text() == TIDY
    assert (tmp_path / "notes.txt").read_text() == MESSY
    assert cli("fmt", tmp_path).stdout == ""


def test_check_and_diff_change_nothing(tmp_path):
    path = tmp_path / "p.qn"
    path.write_text(MESSY)
    check = cli("fmt", "--check", path)
    assert (check.returncode, check.stdout) == (1, f"would reformat {path}\n")
    diff = cli("fmt", "--diff", path)
    assert diff.returncode == 0
    expected = "".join(difflib.unified_diff(MESSY.splitlines(True), TIDY.splitlines(True),
                                            f"a/{path}", f"b/{path}"))
    assert diff.stdout == expected
    assert path.read_text() == MESSY
    path.write_text(TIDY)
    assert (cli("fmt", "--check", "--diff", path).returncode, cli("fmt", "--check", path).stdout) \
        == (0, "")


def test_syntax_errors_are_reported_and_the_file_left_alone(tmp_path):
    broken = tmp_path / "broken.qn"
    broken.write_text("let a = \nlet b = 1  \n")
    fine = tmp_path / "fine.qn"
    fine.write_text(MESSY)
    result = cli("fmt", broken, fine)
    assert result.returncode == 1
    assert "expected an expression, found `let`" in result.stderr
    assert f"{broken} has syntax errors; not formatted" in result.stderr
    assert broken.read_text() == "let a = \nlet b = 1  \n"
    assert fine.read_text() == TIDY
    assert cli("fmt", "--check", EXAMPLES / "typos.qn").returncode == 1


def test_missing_paths_are_usage_errors(tmp_path):
    assert cli("fmt").returncode == 2
    missing = cli("fmt", tmp_path / "nope.qn")
    assert missing.returncode == 2 and "cannot read" in missing.stderr


def test_links_are_followed_only_when_named(tmp_path):
    outside = tmp_path / "outside.qn"
    outside.write_text(MESSY)
    folder = tmp_path / "folder"
    folder.mkdir()
    link = folder / "link.qn"
    link.symlink_to(outside)
    assert (cli("fmt", folder).returncode, outside.read_text()) == (0, MESSY)
    assert cli("fmt", link).returncode == 0
    assert link.is_symlink() and outside.read_text() == TIDY
