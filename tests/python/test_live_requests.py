"""Requests as programs write them, against a real loopback server: paths sent as written
(percent-encoded only where a URL needs it), request headers with the fetch's own winning, and
numbers that read the same whatever the host process's locale."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quarn
from loopback import Answer, LoopbackServer


def program(base, script, settings=""):
    return f'endpoint api {{\n  base: "{base}"\n  {settings}\n}}\n{script}\n'


def test_paths_are_sent_as_written(server):
    targets = ["/user-profiles/007", "/robots.txt", "/v1.2/type/test/2fa/~me",
               "/files/a%20b.json", "/v2/users", "/a!*+;=:@&'%2F/caf%C3%A9/a%3Cb"]
    for target in targets:
        server.routes[target] = Answer(200, 1)
    src = program(server.base, textwrap.dedent("""\
        let name = "a b"
        fetch api /user-profiles/007 -> a
        fetch api /robots.txt -> b
        fetch api /v1.2/type/test/2fa/~me -> c
        fetch api /files/{name}.json -> d
        fetch api /v{2}/users -> e
        fetch api /a!*+;=:@&'%2F/caf\u00e9/a<b -> f
        return a + b + c + d + e + f"""))
    assert quarn.check(src) == []
    assert quarn.run(src) == "6"
    assert sorted(seen.target for seen in server.seen) == sorted(targets)


def test_request_headers_arrive_and_win_over_quarn_s_own(server, monkeypatch):
    monkeypatch.setenv("QUARN_TEST_TOKEN", "endpoint-token")
    server.routes["/h"] = Answer(200, {"ok": True})
    src = program(server.base, textwrap.dedent("""\
        let trace = 7
        fetch post api /h headers {
          "X-Trace-Id": "t-{trace}",
          Accept: "text/plain",
          authorization: "Bearer fetch-token",
          "Content-Type": "application/merge-patch+json",
          "User-Agent": "tests/1",
          "X-Empty": ""
        } body { a: 1 } -> r
        return r.ok"""), "auth: Bearer($QUARN_TEST_TOKEN)")
    assert quarn.run(src) == "true"
    (seen,) = server.seen
    lines = seen.header_lines
    names = [name.lower() for name, _ in lines]
    assert seen.headers["X-Trace-Id"] == "t-7"
    assert seen.headers["Accept"] == "text/plain"
    assert seen.headers["X-Empty"] == ""
    # One of each: the fetch's own header replaces the one quarn would send.
    for name, value in [("authorization", "Bearer fetch-token"),
                        ("content-type", "application/merge-patch+json"),
                        ("user-agent", "tests/1")]:
        assert names.count(name) == 1, lines
        assert dict((n.lower(), v) for n, v in lines)[name] == value
    assert seen.body == b'{"a":1}'


def test_header_values_with_line_breaks_are_never_sent(server):
    server.routes["/x"] = Answer(200, 1)
    src = program(server.base,
                  'let v = "a\\r\\nX-Injected: 1"\nfetch api /x headers { "X-A": v } -> r\nreturn r')
    with pytest.raises(RuntimeError) as failure:
        quarn.run(src)
    assert str(failure.value) == \
        "refused to send the header `X-A`: its value holds a control character"
    assert server.seen == []


def test_request_headers_stay_on_the_endpoint_s_origin(server):
    other = LoopbackServer()
    try:
        server.routes["/away"] = Answer(302, headers={"Location": other.base + "/final"})
        other.routes["/final"] = Answer(200, 2)
        src = program(server.base, 'fetch api /away headers { "X-Key": "k" } -> r\nreturn r')
        assert quarn.run(src) == "2"
        assert server.seen[0].headers["X-Key"] == "k"
        assert "X-Key" not in other.seen[0].headers
    finally:
        other.close()


def test_header_values_never_reach_reports(server):
    src = program(server.base, 'fetch api /x headers { "X-Key": "s3cret-value" } -> r\nreturn r')
    assert "s3cret-value" not in quarn.explain(src)


LOCALE_SCRIPT = """
import locale, sys
try:
    locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
except locale.Error:
    print("no locale")
    sys.exit(0)
import quarn
print(quarn.run("return 1.5 + 0.25 + 2.5e-1"))
print(quarn.run('endpoint api {{ base: "{base}" }}\\nfetch api /n -> n\\nreturn n + 0.5'))
print(quarn.inspect('{{"f": 1.5e3}}').splitlines()[1].strip())
"""


def test_numbers_read_the_same_under_a_decimal_comma_locale(server):
    server.routes["/n"] = Answer(200, b"1.25")
    result = subprocess.run([sys.executable, "-c", LOCALE_SCRIPT.format(base=server.base)],
                            capture_output=True, text=True, timeout=60,
                            cwd=os.path.dirname(__file__))
    assert result.returncode == 0, result.stderr
    if result.stdout == "no locale\n":
        pytest.skip("the de_DE.UTF-8 locale is not installed (scripts/setup.sh installs it)")
    assert result.stdout.splitlines() == ["2", "1.75", "f: Float"]
