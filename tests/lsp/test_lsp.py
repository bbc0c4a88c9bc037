"""`quarn lsp` driven by a real language client (pytest-lsp): diagnostics on open and change,
hover, go to definition, completion, formatting and document symbols, with positions counted in
UTF-16 code units. The framing and lifecycle edge cases are spoken byte by byte."""
import json
import shutil
import subprocess
import sysconfig

import pytest
import pytest_lsp
from lsprotocol import types
from pytest_lsp import ClientServerConfig, LanguageClient

import quarn

QUARN = shutil.which("quarn") or shutil.which("quarn", path=sysconfig.get_path("scripts"))

PROGRAM = """\
endpoint shop {
  base: "https://shop.example.com"
  timeout: 2s
}

type User {
  id: Int
  name: String
}

flow lookup(id: Int) -> User budget(requests: 1) {
  fetch shop /users/{id} -> user: User
  return user
}

fetch shop /users/1 -> ann: User
log ann.name
lookup(2) -> bob
"""
URI = "file:///work/program.qn"


def at(text, needle, occurrence=0, offset=0):
    """The protocol position of the `occurrence`-th `needle` in `text`, plus `offset`."""
    index = -1
    for _ in range(occurrence + 1):
        index = text.index(needle, index + 1)
    index += offset
    line = text.count("\n", 0, index)
    start = text.rfind("\n", 0, index) + 1
    return types.Position(line=line, character=len(text[start:index].encode("utf-16-le")) // 2)


@pytest_lsp.fixture(config=ClientServerConfig(server_command=[QUARN, "lsp"]))
async def client(lsp_client: LanguageClient):
    await lsp_client.initialize_session(types.InitializeParams(
        capabilities=types.ClientCapabilities()))
    yield
    await lsp_client.shutdown_session()


async def open_document(client, text, uri=URI):
    client.text_document_did_open(types.DidOpenTextDocumentParams(
        text_document=types.TextDocumentItem(uri=uri, language_id="quarn", version=1, text=text)))
    await client.wait_for_notification("textDocument/publishDiagnostics")
    return client.diagnostics[uri]


@pytest.mark.asyncio
async def test_diagnostics_follow_open_and_change_in_utf16_columns(client):
    # The emoji takes four bytes and two UTF-16 units; the column must count the units.
    text = 'let s = "\U0001F600" log nope.x\n'
    diagnostics = await open_document(client, text)
    unknown = [d for d in diagnostics if "unknown variable `nope`" in d.message]
    assert len(unknown) == 1
    assert unknown[0].severity == types.DiagnosticSeverity.Error
    assert unknown[0].range.start == at(text, "nope")
    assert unknown[0].range.end == at(text, "nope", offset=4)

    client.text_document_did_change(types.DidChangeTextDocumentParams(
        text_document=types.VersionedTextDocumentIdentifier(uri=URI, version=2),
        content_changes=[types.TextDocumentContentChangeWholeDocument(text=PROGRAM)]))
    await client.wait_for_notification("textDocument/publishDiagnostics")
    assert list(client.diagnostics[URI]) == []


@pytest.mark.asyncio
async def test_hover_shows_types_settings_and_flow_cost(client):
    text = PROGRAM + 'log "\U0001F600 {ann.id}" + ann.name\n'
    await open_document(client, text)
    cases = [
        (at(PROGRAM, "ann.name"), "ann: User"),
        # Past an emoji (two UTF-16 units, four bytes) on the same line.
        (at(text, "ann.name", occurrence=1, offset=4), "name: String"),
        (at(text, "ann.id}"), "ann: User"),
        (at(PROGRAM, "ann.name", offset=5), "name: String"),
        (at(PROGRAM, "shop", occurrence=2), "timeout: 2s"),
        (at(PROGRAM, "lookup(2)"), "flow lookup(id: Int) -> User budget(requests: 1)"),
        (at(PROGRAM, "lookup(2)"), "\u2264 1 request, up to 1 in parallel, 1 hop deep"),
        (at(PROGRAM, "User", occurrence=3), "type User {\n  id: Int\n  name: String\n}"),
        (at(PROGRAM, "user\n", offset=1), "user: User"),
    ]
    # A word inside a path is text, never a name: `shop` there is not the endpoint.
    in_path = PROGRAM + "fetch shop /shop/users -> s\n"
    path_uri = URI.replace(".qn", "-path.qn")
    await open_document(client, in_path, uri=path_uri)
    nothing = await client.text_document_hover_async(types.HoverParams(
        text_document=types.TextDocumentIdentifier(uri=path_uri),
        position=at(in_path, "shop/users")))
    assert nothing is None
    for position, expected in cases:
        hover = await client.text_document_hover_async(types.HoverParams(
            text_document=types.TextDocumentIdentifier(uri=URI), position=position))
        assert hover is not None, expected
        assert expected in hover.contents.value, (position, hover.contents.value)
    nothing = await client.text_document_hover_async(types.HoverParams(
        text_document=types.TextDocumentIdentifier(uri=URI), position=at(PROGRAM, "2s")))
    assert nothing is None


@pytest.mark.asyncio
async def test_definition_of_variables_fields_endpoints_flows_and_types(client):
    text = PROGRAM + 'log "{bob}"\n'
    await open_document(client, text)
    cases = [
        (at(PROGRAM, "ann.name"), at(PROGRAM, "ann: User")),
        (at(text, "bob}"), at(PROGRAM, "bob")),  # inside a string interpolation
        (at(PROGRAM, "ann.name", offset=4), at(PROGRAM, "name: String")),
        (at(PROGRAM, "shop", occurrence=2), at(PROGRAM, "shop")),
        (at(PROGRAM, "lookup(2)"), at(PROGRAM, "lookup")),
        (at(PROGRAM, "User", occurrence=3), at(PROGRAM, "User")),
        (at(PROGRAM, "id}"), at(PROGRAM, "id: Int", occurrence=1)),
    ]
    for position, target in cases:
        location = await client.text_document_definition_async(types.DefinitionParams(
            text_document=types.TextDocumentIdentifier(uri=URI), position=position))
        assert location is not None, position
        assert location.uri == URI
        assert location.range.start == target


async def labels(client, text, position):
    client.text_document_did_change(types.DidChangeTextDocumentParams(
        text_document=types.VersionedTextDocumentIdentifier(uri=URI, version=3),
        content_changes=[types.TextDocumentContentChangeWholeDocument(text=text)]))
    result = await client.text_document_completion_async(types.CompletionParams(
        text_document=types.TextDocumentIdentifier(uri=URI), position=position))
    items = result.items if isinstance(result, types.CompletionList) else result
    return {item.label for item in items}


@pytest.mark.asyncio
async def test_completion_by_context(client):
    await open_document(client, PROGRAM)
    fields = PROGRAM + "log ann.\n"
    assert await labels(client, fields, at(fields, "ann.\n", offset=4)) == {"id", "name"}
    endpoint = PROGRAM + "fetch \n"
    assert await labels(client, endpoint, at(endpoint, "fetch \n", offset=6)) == {"shop"}
    pipe = PROGRAM + "fetch shop /users | \n"
    operators = await labels(client, pipe, at(pipe, "| \n", offset=2))
    assert {"filter", "map", "sort", "take", "count", "sum"} <= operators
    settings = PROGRAM.replace("  timeout: 2s\n", "  timeout: 2s\n  \n")
    assert {"retry", "auth", "timeout", "headers", "max_body", "concurrency"} <= await labels(
        client, settings, at(settings, "  \n", offset=2))
    clauses = PROGRAM + "fetch shop /user-profiles/{1}.json \n"
    assert {"body", "params", "headers"} <= await labels(
        client, clauses, at(clauses, ".json \n", offset=6))
    anywhere = PROGRAM + "\n"
    everything = await labels(client, anywhere, at(anywhere, "bob\n", offset=4))
    assert {"fetch", "match", "let", "ann", "lookup", "User"} <= everything

    # Every operator offered is one the parser knows.
    for operator in operators:
        argument = {"sort": "by: .a"}.get(operator, "1" if operator in {
            "filter", "map", "pluck", "limit", "take", "skip"} else "")
        program = f'endpoint api {{ base: "https://a" }}\nfetch api /x | {operator}({argument})'
        assert quarn.is_valid(program), (operator, quarn.check(program))


@pytest.mark.asyncio
async def test_formatting_matches_quarn_fmt(client):
    text = "let  a=1\nflow f(){ let b = a return b }\n"
    await open_document(client, text)
    edits = await client.text_document_formatting_async(types.DocumentFormattingParams(
        text_document=types.TextDocumentIdentifier(uri=URI),
        options=types.FormattingOptions(tab_size=2, insert_spaces=True)))
    expected = subprocess.run([QUARN, "fmt", "-"], input=text, capture_output=True, text=True,
                              check=True).stdout
    assert len(edits) == 1
    assert edits[0].range.start == types.Position(line=0, character=0)
    assert edits[0].range.end == types.Position(line=2, character=0)
    assert edits[0].new_text == expected


@pytest.mark.asyncio
async def test_document_symbols(client):
    await open_document(client, PROGRAM)
    symbols = await client.text_document_document_symbol_async(types.DocumentSymbolParams(
        text_document=types.TextDocumentIdentifier(uri=URI)))
    outline = [(s.name, s.kind, [c.name for c in s.children or []]) for s in symbols]
    assert outline == [
        ("shop", types.SymbolKind.Interface, ["base", "timeout"]),
        ("User", types.SymbolKind.Struct, ["id", "name"]),
        ("lookup", types.SymbolKind.Function, []),
    ]
    assert symbols[2].selection_range.start == at(PROGRAM, "lookup")


# ------------------------------------------------------------------------------------------
# The protocol spoken by hand: framing, limits, lifecycle
# ------------------------------------------------------------------------------------------

def frame(message):
    body = json.dumps(message).encode() if not isinstance(message, bytes) else message
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def read_messages(data):
    messages = []
    while data:
        header, _, rest = data.partition(b"\r\n\r\n")
        length = int(header.split(b":")[1])
        messages.append(json.loads(rest[:length]))
        data = rest[length:]
    return messages


def session(*chunks):
    done = subprocess.run([QUARN, "lsp"], input=b"".join(chunks), capture_output=True, timeout=60)
    return done.returncode, read_messages(done.stdout)


INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}}
SHUTDOWN = {"jsonrpc": "2.0", "id": 9, "method": "shutdown"}
EXIT = {"jsonrpc": "2.0", "method": "exit"}


def test_lifecycle_and_malformed_messages():
    status, replies = session(
        frame({"jsonrpc": "2.0", "id": 0, "method": "textDocument/hover", "params": {}}),
        frame(INITIALIZE),
        frame(b"{not json"),
        b"Content-Length: %d\r\n\r\n" % (65 << 20),  # over the limit: read past and dropped
        b" " * (65 << 20),
        frame({"jsonrpc": "2.0", "id": 2, "method": "no/such/method"}),
        frame({"jsonrpc": "2.0", "id": 3, "method": "textDocument/hover",
               "params": {"textDocument": {"uri": "file:///closed.qn"},
                          "position": {"line": 0, "character": 0}}}),
        frame(SHUTDOWN), frame(EXIT))
    assert status == 0
    by_id = {reply.get("id"): reply for reply in replies}
    assert by_id[0]["error"]["code"] == -32002
    assert by_id[1]["result"]["capabilities"]["positionEncoding"] == "utf-16"
    assert by_id[None]["error"]["code"] == -32700
    assert by_id[2]["error"]["code"] == -32601
    assert by_id[3]["error"]["code"] == -32602
    assert by_id[9]["result"] is None


@pytest.mark.parametrize("ending", [
    pytest.param(frame(EXIT), id="exit without shutdown"),
    pytest.param(b"", id="input ends"),
    pytest.param(b"Content-Length: nonsense\r\n\r\n{}", id="broken header"),
])
def test_ends_without_clean_shutdown_exit_1(ending):
    status, _ = session(frame(INITIALIZE), ending)
    assert status == 1
