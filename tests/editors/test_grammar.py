"""The TextMate grammar of editors/vscode, run by a TextMate engine (textmate-grammar-python,
the Python port of the engine editors use): every example tokenizes with the scopes its tokens
call for (keywords, strings with interpolation, comments, paths, numbers, environment variables),
and a table of small cases pins the scopes of each construct."""
import json
import logging
import pathlib
import re

import pytest

textmate = pytest.importorskip("textmate_grammar.parsers.base")

ROOT = pathlib.Path(__file__).resolve().parents[2]
GRAMMAR = ROOT / "editors" / "vscode" / "syntaxes" / "quarn.tmLanguage.json"
EXAMPLES = sorted((ROOT / "examples").glob("*.qn"))

logging.getLogger("textmate_grammar").setLevel(logging.ERROR)

KEYWORDS = ("endpoint type contract flow fetch parallel match mock test using assert let log "
            "return params budget where retry wait then in by asc desc and or not server "
            "route").split()
# quarn's tokens, strings and comments first so that nothing inside them is taken for code.
TOKEN = re.compile(r'(?P<string>"(?:\\.|[^"\\])*")|(?P<comment>//[^\n]*)'
                   r'|(?P<env>\$\w+)|(?P<number>\d+(?:\.\d+)?[a-z]*)|(?P<word>\w+)|(?P<other>\S)')


@pytest.fixture(scope="module")
def parser():
    return textmate.LanguageParser(json.loads(GRAMMAR.read_text()))


def scopes_by_position(parser, text):
    """(line, column) of every character -> its scopes."""
    found = {}
    # The engine stumbles on a last line without a line feed; editors always see one.
    for (line, column), content, scopes in parser.parse_string(text + "\n").flatten():
        for i, _ in enumerate(content):
            found[(line, column + i)] = scopes
    return found


def position(text, offset):
    line = text.count("\n", 0, offset)
    return line, offset - (text.rfind("\n", 0, offset) + 1)


def expected_scope(text, match):
    """The scope the token `match` must carry, or None for tokens the grammar may leave plain."""
    kind, value = match.lastgroup, match.group()
    if kind == "string":
        return "string.quoted.double.quarn"
    if kind == "comment":
        return "comment.line.double-slash.quarn"
    if kind == "env":
        return "variable.other.environment.quarn"
    if kind == "number":
        before = text[:match.start()].rstrip()
        if before.endswith("/"):
            return "string.unquoted.path.quarn"  # an integer segment of a path
        if "." in value:
            return "constant.numeric.float.quarn"
        return "constant.numeric.duration.quarn" if value[-1].isalpha() else \
            "constant.numeric.integer.quarn"
    if kind == "word" and value in ("true", "false", "null"):
        return "constant.language.quarn"
    if kind == "word" and value in KEYWORDS:
        return "keyword."
    if kind == "word" and text[:match.start()].endswith("/"):
        return "string.unquoted.path.quarn"
    if kind == "other" and value == "/":
        return "punctuation.separator.path.quarn"
    return None


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_every_example_tokenizes_with_meaningful_scopes(parser, path):
    text = path.read_text()
    scopes = scopes_by_position(parser, text)
    checked = 0
    for match in TOKEN.finditer(text):
        expected = expected_scope(text, match)
        if expected is None:
            continue
        at = position(text, match.start())
        assert at in scopes, (path.name, at, match.group())
        assert any(scope.startswith(expected) for scope in scopes[at]), \
            (path.name, at, match.group(), scopes[at])
        checked += 1
    assert checked > 10


@pytest.mark.parametrize("source, token, scope", [
    ('log "total: {n + 1} items"', "n", "meta.interpolation.quarn"),
    ('log "total: {n + 1} items"', "{", "punctuation.section.interpolation.begin.quarn"),
    ('log "a {{literal}} b"', "{{", "constant.character.escape.quarn"),
    ('log "say \\"hi\\""', '\\"', "constant.character.escape.quarn"),
    ("fetch post api /users/{id}/orders -> o", "post", "keyword.other.method.quarn"),
    ("fetch post api /users/{id}/orders -> o", "api", "entity.name.namespace.endpoint.quarn"),
    ("fetch post api /users/{id}/orders -> o", "id", "meta.path.parameter.quarn"),
    ("fetch post api /users/{id}/orders -> o", "orders", "string.unquoted.path.quarn"),
    ("fetch api /x | sort(by: .total desc)", "sort", "support.function.pipeline.quarn"),
    ("fetch api /x | sort(by: .total desc)", "desc", "keyword.other.quarn"),
    ("flow top(n: Int) -> User[] { }", "top", "entity.name.function.quarn"),
    ("flow top(n: Int) -> User[] { }", "User", "entity.name.type.quarn"),
    ("contract api.Order { }", "Order", "entity.name.type.quarn"),
    ("let t = 300ms + 2.5 // wait", "300ms", "constant.numeric.duration.quarn"),
    ("let t = 300ms + 2.5 // wait", "2.5", "constant.numeric.float.quarn"),
    ("let t = 300ms + 2.5 // wait", "// wait", "comment.line.double-slash.quarn"),
    ("let t = 300ms + 2.5 // wait", "t", "variable.other.declaration.quarn"),
    ('log "// not a comment"', "//", "string.quoted.double.quarn"),
    ("auth: Bearer($TOKEN)", "$TOKEN", "variable.other.environment.quarn"),
    ("Err(e) => wait(1s) then retry", "=>", "keyword.operator.arrow.quarn"),
    ("Err(e) => wait(1s) then retry", "retry", "keyword.control.quarn"),
    ("fetch api /user-profiles/{id}.json -> r", "user-profiles", "string.unquoted.path.quarn"),
    ("fetch api /user-profiles/{id}.json -> r", ".json", "string.unquoted.path.quarn"),
    ("fetch api /user-profiles/{id}.json -> r", "id", "meta.path.parameter.quarn"),
    ("fetch api /user-profiles/{id}.json -> r", "->", "keyword.operator.arrow.quarn"),
    ("fetch api /v1.2/a|count()", "count", "support.function.pipeline.quarn"),
    ('fetch api /x headers { "X-Id": id }', "headers", "keyword.other.quarn"),
    ('fetch api /x headers { "X-Id": id }', '"X-Id"', "string.quoted.double.quarn"),
    ("let n = 2.5E-3 + 1e21", "2.5E-3", "constant.numeric.float.quarn"),
    ("let n = 2.5E-3 + 1e21", "1e21", "constant.numeric.float.quarn"),
    ("fetch api /u/{id} for id in ids max 100 -> us", "for", "keyword.control.quarn"),
    ("fetch api /u/{id} for id in ids max 100 -> us", "max", "keyword.other.quarn"),
    ("load(id) for id in ids -> us", "in", "keyword.other.quarn"),
])
def test_scopes_of_each_construct(parser, source, token, scope):
    scopes = scopes_by_position(parser, source)
    before = r"(?<!\w)" if token[0].isalnum() else ""
    after = r"(?!\w)" if token[-1].isalnum() else ""
    start = re.search(before + re.escape(token) + after, source).start()
    for offset in range(start, start + len(token)):
        assert scope in scopes[position(source, offset)], (token, scopes[position(source, offset)])
