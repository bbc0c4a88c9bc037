"""quarn.run against real servers on loopback: statuses, retries, credentials, encoding, bodies,
timeouts, refused connections, redirects, compression, HTTPS with a private CA, and HTTP/2."""
import os
import socket
import ssl
import subprocess
import sys
import time

import pytest
import trustme

import quarn
from loopback import Answer, LoopbackServer


def program(base, body, settings=""):
    return f'endpoint api {{\n  base: "{base}"\n  {settings}\n}}\n{body}\n'


def test_concurrent_wave_of_gets(server):
    for name in ("a", "b", "c"):
        server.routes[f"/{name}"] = Answer(200, {"name": name}, delay=0.3)
    src = program(server.base, "fetch api /a -> a\nfetch api /b -> b\nfetch api /c -> c\n"
                  "return [a.name, b.name, c.name]")
    start = time.perf_counter()
    assert quarn.run(src) == '["a","b","c"]'
    assert time.perf_counter() - start < 0.8  # one after the other takes 0.9 s


@pytest.mark.parametrize("status, kind", [
    (400, "BadRequest"), (401, "Unauthorized"), (403, "Forbidden"), (404, "NotFound"),
    (408, "Timeout"), (409, "Conflict"), (429, "RateLimit"), (500, "ServerError"),
    (504, "Timeout"), (418, "HttpError"), (304, "NotModified"),
])
def test_statuses_become_error_kinds(server, status, kind):
    server.routes["/x"] = Answer(status, {"error": "no"})
    src = program(server.base, "fetch api /x -> r: Result<Int, E>\nreturn r")
    assert quarn.run(src) == f"Err({kind})"


def test_a_failure_without_result_type_ends_the_run(server):
    src = program(server.base, "fetch api /users/7 -> u\nreturn u")
    with pytest.raises(RuntimeError) as raised:
        quarn.run(src)
    assert raised.value.args == ("request to `api/users/7` failed: NotFound (404) \u2014 "
                                 "annotate the binding as `Result<...>` to handle it",)


def test_retries_follow_the_backoff_schedule(server):
    server.routes["/flaky"] = [Answer(503), Answer(503), Answer(200, 7)]
    src = program(server.base, "fetch api /flaky -> n\nreturn n", "retry: 2")
    assert quarn.run(src) == "7"
    times = [seen.time for seen in server.seen]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(gaps) == 2
    assert 0.08 < gaps[0] < 0.5 and 0.18 < gaps[1] < 0.6  # 100 ms, then 200 ms


def test_credentials_query_path_and_json_body(server, monkeypatch):
    monkeypatch.setenv("QUARN_TEST_TOKEN", "s3cret")
    server.routes["/users/a%2Fb%3Fc"] = Answer(201, {"ok": True})
    src = program(server.base,
                  'let id = "a/b?c"\n'
                  'fetch post api /users/{id} body { name: "Ann", tags: ["x"] } '
                  'params { q: "a b", tag: "x&y" } -> r\nreturn r.ok',
                  "auth: Bearer($QUARN_TEST_TOKEN)")
    assert quarn.run(src) == "true"
    (seen,) = server.seen
    assert seen.method == "POST"
    assert seen.target == "/users/a%2Fb%3Fc?q=a+b&tag=x%26y"
    assert seen.headers["Authorization"] == "Bearer s3cret"
    assert seen.headers["User-Agent"] == "quarn/0.1"
    assert seen.headers["Content-Type"].startswith("application/json")
    assert seen.body == b'{"name":"Ann","tags":["x"]}'


def test_timeout_and_refused_connection(server):
    server.routes["/slow"] = Answer(200, 1, delay=1.0)
    src = program(server.base, "fetch api /slow -> r: Result<Int, E>\nreturn r", "timeout: 200ms")
    start = time.perf_counter()
    assert quarn.run(src) == "Err(Timeout)"
    assert time.perf_counter() - start < 0.9

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    src = program(f"http://127.0.0.1:{port}", "fetch api /x -> r: Result<Int, E>\nreturn r")
    assert quarn.run(src) == "Err(NetworkError)"


@pytest.mark.parametrize("base", ["127.0.0.1:1", "file:///etc", "ftp://127.0.0.1/"])
def test_bases_that_are_not_http_fail_as_network_errors(base):
    src = program(base, "fetch api /x -> r: Result<Int, E>\nreturn r")
    assert quarn.run(src) == "Err(NetworkError)"


def test_redirects_keep_credentials_only_on_the_same_origin(server, monkeypatch):
    monkeypatch.setenv("QUARN_TEST_KEY", "k3y")
    other = LoopbackServer()
    try:
        server.routes["/same"] = Answer(302, headers={"Location": "/final"})
        server.routes["/final"] = Answer(200, 1)
        server.routes["/away"] = Answer(302, headers={"Location": other.base + "/final"})
        other.routes["/final"] = Answer(200, 2)
        src = program(server.base, "fetch api /same -> a\nfetch api /away -> b\nreturn a + b",
                      "auth: ApiKey($QUARN_TEST_KEY)")
        assert quarn.run(src) == "3"
        finals = [seen for seen in server.seen if seen.path == "/final"]
        assert finals[0].headers.get("X-Api-Key") == "k3y"
        assert "X-Api-Key" not in other.seen[0].headers
    finally:
        other.close()


def test_gzip_bodies_are_decoded(server):
    server.routes["/z"] = Answer(200, list(range(100)), gzip_body=True)
    src = program(server.base, "fetch api /z | count() -> n\nreturn n")
    assert quarn.run(src) == "100"


def test_a_credential_with_a_line_break_is_never_sent(server, monkeypatch):
    monkeypatch.setenv("QUARN_TEST_TOKEN", "x\r\nX-Injected: 1")
    server.routes["/x"] = Answer(200, 1)
    src = program(server.base, "fetch api /x -> r: Result<Int, E>\nreturn r",
                  "auth: Bearer($QUARN_TEST_TOKEN)")
    assert quarn.run(src) == "Err(NetworkError)"
    assert server.seen == []


@pytest.fixture(scope="module")
def ca():
    return trustme.CA()


@pytest.fixture(scope="module")
def certificates(ca, tmp_path_factory):
    """A server certificate for 127.0.0.1 signed by the private CA, and the CA's bundle."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key, bundle = folder / "cert.pem", folder / "key.pem", folder / "ca.pem"
    issued = ca.issue_cert("127.0.0.1")
    issued.cert_chain_pems[0].write_to_path(str(cert))
    issued.private_key_pem.write_to_path(str(key))
    ca.cert_pem.write_to_path(str(bundle))
    return cert, key, bundle


def test_https_with_a_private_ca(certificates, tmp_path, monkeypatch):
    cert, key, bundle = certificates
    tls = LoopbackServer(cert=cert, key=key, ca_file=bundle)
    try:
        tls.routes["/secure"] = Answer(200, {"tls": True})
        src = program(tls.base, "fetch api /secure -> r: Result<Int, E>\nreturn r")
        monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
        assert quarn.run(src) == 'Ok({"tls":true})'
        # Without the private CA the certificate is not trusted.
        monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
        assert quarn.run(src) == "Err(NetworkError)"
    finally:
        tls.close()


def test_http2_is_negotiated_over_tls(certificates, monkeypatch):
    cert, key, bundle = certificates
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    here = os.path.dirname(__file__)
    server = subprocess.Popen(
        [sys.executable, "-m", "hypercorn", "h2_app:app", "--bind", f"127.0.0.1:{port}",
         "--certfile", str(cert), "--keyfile", str(key)],
        cwd=here, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        context = ssl.create_default_context(cafile=str(bundle))
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2) as raw:
                    context.wrap_socket(raw, server_hostname="127.0.0.1").close()
                break
            except OSError:
                time.sleep(0.1)
        monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
        src = program(f"https://127.0.0.1:{port}",
                      "fetch api /a -> a\nfetch api /b -> b\nreturn [a.version, b.version]")
        assert quarn.run(src) == '["2","2"]'
    finally:
        server.terminate()
        server.wait(timeout=10)
