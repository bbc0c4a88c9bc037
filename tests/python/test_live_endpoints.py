"""quarn.run against real servers on loopback for what endpoints and responses carry beyond
the body: endpoint headers, Basic credentials, bases from the environment, response status and
headers, why a request failed, and the body size limit."""
import base64
import shutil
import socket
import subprocess
import sysconfig
import time

import pytest
import trustme

import quarn
from loopback import Answer, LoopbackServer


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def failure_of(src):
    with pytest.raises(RuntimeError) as raised:
        quarn.run(src)
    return raised.value.args[0]


# ---------------------------------------------------------------------------------------------
# Endpoint settings read from the environment

SETTINGS = """\
endpoint api {
  base: $QT_BASE
  auth: Basic($QT_USER, $QT_PASS)
  headers: { Accept: "application/vnd.test+json", X_Trace: $QT_TRACE }
}
fetch api /me -> me
return me
"""


def test_endpoint_headers_basic_auth_and_base_from_the_environment(server, monkeypatch):
    server.routes["/me"] = Answer(200, {"name": "ann"})
    monkeypatch.setenv("QT_BASE", server.base)
    monkeypatch.setenv("QT_USER", "alice")
    monkeypatch.setenv("QT_PASS", "s3:cret")
    monkeypatch.setenv("QT_TRACE", "t-1")
    assert quarn.run(SETTINGS) == '{"name":"ann"}'
    headers = server.seen[0].headers
    assert headers["Accept"] == "application/vnd.test+json"
    assert headers["X_Trace"] == "t-1"
    assert headers["Authorization"] == "Basic " + base64.b64encode(b"alice:s3:cret").decode()


def test_an_interpolated_base_is_completed_when_the_run_starts(server, monkeypatch):
    server.routes["/v2/x"] = Answer(200, 5)
    monkeypatch.setenv("QT_PORT", str(server.port))
    src = 'endpoint api {\n  base: "http://127.0.0.1:{$QT_PORT}/v2"\n}\nfetch api /x -> n\nreturn n'
    assert quarn.run(src) == "5"


@pytest.mark.parametrize("unset, message", [
    ("QT_BASE", "endpoint `api`: environment variable `QT_BASE` of its `base` is not set"),
    ("QT_TRACE", "endpoint `api`: environment variable `QT_TRACE` of its `headers` is not set"),
])
def test_a_missing_variable_fails_the_run_before_any_request(server, monkeypatch, unset, message):
    for name, value in {"QT_BASE": server.base, "QT_USER": "u", "QT_PASS": "p",
                        "QT_TRACE": "t"}.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv(unset)
    src = SETTINGS.replace("fetch api /me -> me", 'log "started"\nfetch api /me -> me')
    assert failure_of(src) == message
    assert server.seen == []


def test_a_header_value_with_a_line_break_is_refused_without_showing_it(server, monkeypatch):
    monkeypatch.setenv("QT_BASE", server.base)
    monkeypatch.setenv("QT_TRACE", "x\r\nX-Injected: 1")
    src = SETTINGS.replace("  auth: Basic($QT_USER, $QT_PASS)\n", "")
    message = failure_of(src)
    assert "`X_Trace`" in message and "control character" in message
    assert "Injected" not in message
    assert server.seen == []


def test_endpoint_headers_stay_at_the_endpoints_origin(server, monkeypatch):
    other = LoopbackServer()
    try:
        server.routes["/away"] = Answer(302, headers={"Location": other.base + "/final"})
        other.routes["/final"] = Answer(200, 2)
        monkeypatch.setenv("QT_TRACE", "secret-trace")
        src = (f'endpoint api {{\n  base: "{server.base}"\n  headers: {{ X_Trace: $QT_TRACE }}\n}}\n'
               "fetch api /away -> n\nreturn n")
        assert quarn.run(src) == "2"
        assert server.seen[0].headers["X_Trace"] == "secret-trace"
        assert "X_Trace" not in other.seen[0].headers
    finally:
        other.close()


# ---------------------------------------------------------------------------------------------
# Response<T>

def test_a_response_binding_holds_status_headers_and_body(server):
    server.routes["/items"] = Answer(201, [1, 2, 3], headers=[
        ("Link", '<http://x/items?page=2>; rel="next"'), ("Vary", "Accept"), ("Vary", "Origin")])
    src = (f'endpoint api {{ base: "{server.base}" }}\n'
           "fetch api /items -> r: Response<Int[]>\n"
           "fetch api /items -> s: Result<Response<Int[]>, E>\n"
           "match s {\n  Ok(ok) => ok.status\n  Err(e) => 0\n} -> again\n"
           "return [r.status, r.headers.link, r.headers.vary, r.body, again]")
    assert quarn.run(src) == '[201,"<http://x/items?page=2>; rel=\\"next\\"","Accept, Origin",[1,2,3],201]'


def test_a_redirected_response_has_the_final_headers_only(server):
    server.routes["/old"] = Answer(301, headers={"Location": "/new", "Tag": "old"})
    # A byte that is no UTF-8 comes out as U+FFFD.
    server.routes["/new"] = Answer(200, 1, headers={"Etag": "e1", "Label": "caf\xe9"})
    src = (f'endpoint api {{ base: "{server.base}" }}\n'
           "fetch api /old -> r: Response<Int>\n"
           "return [r.headers.tag, r.headers.etag, r.headers.label, r.body]")
    assert quarn.run(src) == '[null,"e1","caf\ufffd",1]'


def test_a_response_body_is_validated_as_its_type(server):
    server.routes["/items"] = Answer(200, [{"sku": 1}, {"sku": -1}])
    src = (f'endpoint api {{ base: "{server.base}" }}\ncontract Item {{ sku: Int where (> 0) }}\n'
           "fetch api /items -> r: Response<Item[]>\nreturn r.status")
    assert failure_of(src) == "contract `Item`: field `sku` violates `value > 0`"


# ---------------------------------------------------------------------------------------------
# Why a request failed

@pytest.fixture(scope="module")
def untrusted_tls(tmp_path_factory):
    """An HTTPS server whose certificate no trusted authority signed."""
    folder = tmp_path_factory.mktemp("tls")
    ca = trustme.CA()
    issued = ca.issue_cert("127.0.0.1")
    cert, key, bundle = folder / "cert.pem", folder / "key.pem", folder / "ca.pem"
    issued.cert_chain_pems[0].write_to_path(str(cert))
    issued.private_key_pem.write_to_path(str(key))
    ca.cert_pem.write_to_path(str(bundle))
    tls = LoopbackServer(cert=cert, key=key, ca_file=bundle)
    yield tls
    tls.close()


def test_transport_failures_say_why(server, untrusted_tls, tmp_path, monkeypatch):
    server.routes["/loop"] = Answer(302, headers={"Location": "/loop"})
    other_ca = trustme.CA()
    other_bundle = tmp_path / "other.pem"
    other_ca.cert_pem.write_to_path(str(other_bundle))
    monkeypatch.setenv("SSL_CERT_FILE", str(other_bundle))
    cases = [
        (f"http://127.0.0.1:{unused_port()}", "/x", ("refused", "couldn't connect")),
        ("127.0.0.1:1", "/x", ("invalid request url",)),
        (server.base, "/loop", ("too many redirects (10)",)),
        (untrusted_tls.base, "/x", ("ssl certificate problem",)),
    ]
    for base, path, causes in cases:
        src = f'endpoint api {{ base: "{base}" }}\nfetch api {path} -> r\nreturn r'
        message = failure_of(src)
        assert message.startswith(f"request to `api{path}` failed: NetworkError (-): "), message
        assert any(cause in message.lower() for cause in causes), message
        assert message.endswith("annotate the binding as `Result<...>` to handle it")


def test_error_values_answer_their_methods(server):
    server.routes["/gone"] = Answer(404)
    server.routes["/busy"] = Answer(429)
    refused = f"http://127.0.0.1:{unused_port()}"
    src = (f'endpoint api {{ base: "{server.base}" }}\nendpoint down {{ base: "{refused}" }}\n'
           "fetch api /gone -> a: Result<Int, E>\n"
           "fetch api /busy -> b: Result<Int, E>\n"
           "fetch down /x -> c: Result<Int, E>\n"
           "match a {\n  Ok(v) => []\n  Err(e) => [e.kind(), e.status(), e.message(), e.payload()]\n} -> x\n"
           "match b {\n  Ok(v) => []\n  Err(e) => [e.kind(), e.payload(), e.status]\n} -> y\n"
           "match c {\n  Ok(v) => []\n  Err(e) => [e.kind(), e.status()]\n} -> z\n"
           "return [x, y, z]")
    assert quarn.run(src) == ('[["NotFound",404,"HTTP 404",null],["RateLimit",1000,null],'
                              '["NetworkError",null]]')


# ---------------------------------------------------------------------------------------------
# The body size limit

@pytest.mark.parametrize("answer", [
    pytest.param(Answer(200, b"[" + b"1," * 600_000 + b"1]"), id="announced by content-length"),
    pytest.param(Answer(200, endless=True), id="endless chunked body"),
    pytest.param(Answer(200, b"0" * (64 << 20), gzip_body=True), id="gzip bomb"),
])
def test_a_body_past_max_body_fails_at_once(server, answer):
    server.routes["/big"] = answer
    src = (f'endpoint api {{\n  base: "{server.base}"\n  max_body: 1048576\n  retry: 2\n}}\n'
           "fetch api /big -> r\nreturn r")
    start = time.perf_counter()
    message = failure_of(src)
    assert time.perf_counter() - start < 5
    assert message == ("request to `api/big` failed: NetworkError (-): the response body is "
                       "larger than the endpoint's `max_body` of 1048576 bytes \u2014 annotate the "
                       "binding as `Result<...>` to handle it")
    assert len(server.seen) == 1  # never retried


def test_a_body_within_max_body_is_read(server):
    server.routes["/small"] = Answer(200, list(range(100)), gzip_body=True)
    src = (f'endpoint api {{\n  base: "{server.base}"\n  max_body: 1000\n}}\n'
           "fetch api /small | count() -> n\nreturn n")
    assert quarn.run(src) == "100"


def test_a_recorded_response_replays_with_its_status_and_headers(server, tmp_path):
    command = shutil.which("quarn") or shutil.which("quarn", path=sysconfig.get_path("scripts"))
    server.routes["/items"] = Answer(203, [1], headers={"Link": "<next>", "ETag": '"v1"'})
    program = tmp_path / "p.qn"
    program.write_text(f'endpoint api {{ base: "{server.base}" }}\n'
                       "fetch api /items -> r: Response<Int[]>\n"
                       "return [r.status, r.headers.link, r.headers.etag, r.body]\n")
    cassette = tmp_path / "cassette.json"
    expected = '[203,"<next>","\\"v1\\"",[1]]\n'
    for mode in ("--record", "--replay"):
        done = subprocess.run([command, "run", mode, str(cassette), str(program)],
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, expected), done.stderr
    assert len(server.seen) == 1  # the replay asked nobody
