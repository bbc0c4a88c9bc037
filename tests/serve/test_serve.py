"""`quarn serve`: a program's routes served over HTTP, driven with httpx and curl against
loopback upstreams."""
import asyncio
import concurrent.futures
import gzip
import json
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import httpx
import pytest

from conftest import Answer

ROUTES = """
endpoint up { base: "http://127.0.0.1:UPSTREAM" }

contract Item {
  id: Int where (> 0)
}

server Api {
  route GET /users/me -> "me"
  route GET /users/{id} -> ({ id: id })
  route POST /users/{id} -> ({ posted: id, body: body })
  route get /lower -> "lower"
  route GET /pair/{a}/{b} -> [a, b]
  route GET /first/{a} -> "first"
  route GET /first/{b} -> "second"
  route GET /files/{name}.json -> ({ file: name })
  route GET /files/{name} -> ({ any: name })
  route GET /v{version}/users -> version
  route GET /request -> ({ query: query, all: query_all, headers: headers, body: body })
  route POST /request -> ({ body: body })
  route GET /silent -> {
    let x = 1
  }
  route GET /ok -> Ok({ fine: true })
  route GET /missing -> Err(NotFound)
  route GET /limited -> Err(RateLimit)
  route GET /plainerror -> Err("boom")
  route POST /created -> Response { status: 201, headers: { location: "/users/7" }, body: { id: 7 } }
  route GET /text -> Response { status: 200, headers: { content_type: "text/plain" }, body: "hi" }
  route GET /badheader -> Response { status: 200, headers: { x_a: "1\\r\\nx-b: 2" }, body: 1 }
  route GET /proxy/{id} -> {
    fetch up /items/{id} -> found
    return found
  }
  route GET /handled/{id} -> {
    fetch up /items/{id} -> found: Result<Any, Error>
    return found
  }
  route GET /checked/{id} -> {
    fetch up /items/{id} -> found: Item
    return found
  }
  route GET /byquery -> {
    fetch up /items/{query.id} -> found
    return found
  }
  route GET /crash -> {
    assert 1 == 2
  }
  route GET /big -> Response { status: 200, headers: {}, body: query.text }
}
"""


def routes_program(upstream_port):
    return ROUTES.replace("UPSTREAM", str(upstream_port))


def with_slow_route(upstream_port):
    """The routes with one more, GET /slow, that answers what the upstream's /slow answers."""
    return routes_program(upstream_port).replace(
        'route GET /users/me -> "me"',
        'route GET /users/me -> "me"\n  route GET /slow -> {\n    fetch up /slow -> s\n'
        '    return s\n  }')


@pytest.fixture
def api(serve, upstream):
    return serve(routes_program(upstream.port))


def test_routing_table(api):
    cases = [
        # (method, path, status, JSON body or None)
        ("GET", "/users/me", 200, "me"),              # a literal beats a parameter
        ("GET", "/users/42", 200, {"id": "42"}),       # parameters are strings
        ("get", "/users/42", 200, {"id": "42"}),       # methods match in any case
        ("GET", "/lower", 200, "lower"),
        ("GET", "/users/a%2Fb", 200, {"id": "a/b"}),   # a decoded "/" stays in its segment
        ("GET", "/users/%6De", 200, "me"),             # literals compare after decoding
        ("GET", "/users//me/", 200, "me"),             # empty pieces are skipped
        ("GET", "/users/%2E", 400, None),              # dot segments name nothing
        ("GET", "/pair/x/y", 200, ["x", "y"]),
        ("GET", "/first/z", 200, "first"),             # then declaration order
        ("GET", "/files/a.b.json", 200, {"file": "a.b"}),  # a mixed segment beats a parameter
        ("GET", "/files/.json", 200, {"any": ".json"}),    # its parameter takes at least a byte
        ("GET", "/files/a", 200, {"any": "a"}),
        ("GET", "/v2/users", 200, "2"),
        ("GET", "/v/users", 404, None),
        ("GET", "/nowhere", 404, None),
        ("GET", "/pair/x", 404, None),
        ("GET", "/users/%zz", 400, None),
        ("GET", "/users/%ff", 400, None),              # not UTF-8
    ]
    with httpx.Client(base_url=api.base) as client:
        for method, path, status, body in cases:
            response = client.request(method, path)
            assert response.status_code == status, (method, path, response.text)
            if body is not None:
                assert response.json() == body, (method, path)
            else:
                assert response.json()["error"]


def test_method_not_allowed_lists_allow_and_head_uses_get(api):
    with httpx.Client(base_url=api.base) as client:
        refused = client.delete("/users/42")
        assert refused.status_code == 405
        assert refused.headers["allow"] == "GET, POST, HEAD"
        head = client.head("/users/42")
        get = client.get("/users/42")
        assert head.status_code == 200 and head.content == b""
        assert head.headers["content-length"] == get.headers["content-length"]


def test_implicit_request_variables(api):
    with httpx.Client(base_url=api.base) as client:
        seen = client.get("/request?a=1&b=x%20y&a=2&c=%E2%9C%93+z",
                          headers={"X-Trace": "t-1"}).json()
        assert seen["query"] == {"a": "2", "b": "x y", "c": "\u2713 z"}
        assert seen["all"] == {"a": ["1", "2"], "b": ["x y"], "c": ["\u2713 z"]}
        assert seen["headers"]["x-trace"] == "t-1"
        assert seen["body"] is None
        for content, expected in [(b'{"n": [1, 2]}', {"n": [1, 2]}), (b"plain words", "plain words"),
                                  (b"", None)]:
            assert client.post("/request", content=content).json() == {"body": expected}
        assert client.post("/users/5", json={"name": "Ann"}).json() == {
            "posted": "5", "body": {"name": "Ann"}}
        assert client.post("/request", content=b"\xff\xfe").status_code == 400


def test_response_forms_and_statuses(api):
    with httpx.Client(base_url=api.base) as client:
        silent = client.get("/silent")
        assert silent.status_code == 204 and silent.content == b""
        assert client.get("/ok").json() == {"fine": True}
        for path, status, kind in [("/missing", 404, "NotFound"), ("/limited", 429, "RateLimit"),
                                   ("/plainerror", 500, "Error")]:
            response = client.get(path)
            assert response.status_code == status
            assert response.json()["error"] == kind
            assert "message" in response.json()
        created = client.post("/created")
        assert created.status_code == 201
        assert created.headers["location"] == "/users/7"
        assert created.json() == {"id": 7}
        text = client.get("/text")
        assert text.headers["content-type"] == "text/plain" and text.text == "hi"
        # A header value that would end its line is the route's fault, never sent.
        forged = client.get("/badheader")
        assert forged.status_code == 500 and "x-b" not in forged.headers
        crash = client.get("/crash")
        assert crash.status_code == 500
        assert crash.json()["request_id"] == crash.headers["x-request-id"]
        assert "1 == 2" not in crash.text
    api.wait_for(lambda: api.log_lines("1 == 2"), "the failure text in the log")


def test_upstream_answers_and_failures(api, upstream):
    upstream.routes["/items/1"] = Answer(200, {"id": 1, "name": "lamp"})
    upstream.routes["/items/2"] = Answer(503, {"down": True})
    upstream.routes["/items/3"] = Answer(404, {"gone": True})
    upstream.routes["/items/4"] = Answer(200, {"id": -4})
    with httpx.Client(base_url=api.base) as client:
        assert client.get("/proxy/1").json() == {"id": 1, "name": "lamp"}
        failed = client.get("/proxy/2")
        assert failed.status_code == 502 and failed.json()["request_id"]
        assert client.get("/handled/3").status_code == 404
        assert client.get("/handled/2").status_code == 502
        assert client.get("/checked/1").status_code == 200
        assert client.get("/checked/4").status_code == 502  # the answer breaks its contract
        # Path and query values never change the upstream request's structure.
        for value in ["a%2Fb", "x%3Fy%23z", "x%0D%0AInjected:%201", "%2E%2E%2F"]:
            assert client.get(f"/proxy/{value}").status_code == 502
        for value in ["..", "."]:
            assert client.get("/byquery", params={"id": value}).status_code == 500
    targets = [seen.target for seen in upstream.seen]
    assert targets[-4:] == ["/items/a%2Fb", "/items/x%3Fy%23z", "/items/x%0D%0AInjected%3A%201",
                            "/items/..%2F"]


def test_requests_overlap(serve, upstream):
    upstream.routes["/slow"] = Answer(200, {"ok": True}, delay=0.5)
    served = serve(with_slow_route(upstream.port))

    async def fifty():
        async with httpx.AsyncClient(limits=httpx.Limits(max_connections=50), timeout=10) as client:
            started = time.monotonic()
            answers = await asyncio.gather(*[client.get(served.base + "/slow") for _ in range(50)])
            return time.monotonic() - started, [answer.status_code for answer in answers]

    elapsed, statuses = asyncio.run(fifty())
    assert statuses == [200] * 50
    # One at a time they take 25 s, sixteen at a time 2 s; all at once, 0.5 s and the overheads.
    assert elapsed < 1.9, elapsed


def raw_exchange(port, data, read_until_close=True, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(data)
        chunks = []
        while True:
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
            if not read_until_close:
                break
        return b"".join(chunks)


def test_keep_alive_pipelining_and_chunked_bodies(api):
    pipelined = (b"GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                 b"POST /request HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                 b"Content-Type: application/json\r\n\r\n"
                 b"4\r\n{\"a\"\r\n3\r\n: 1\r\n1\r\n}\r\n0\r\n\r\n"
                 b"GET /users/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    answer = raw_exchange(api.port, pipelined)
    bodies = [part.split(b"\r\n\r\n", 1)[1].split(b"HTTP/1.1")[0]
              for part in answer.split(b"HTTP/1.1 ")[1:]]
    assert answer.count(b"HTTP/1.1 200") == 3
    assert json.loads(bodies[0]) == {"id": "1"}
    assert json.loads(bodies[1]) == {"body": {"a": 1}}
    assert json.loads(bodies[2]) == {"id": "3"}
    assert answer.rstrip().endswith(b'{"id":"3"}')
    # An HTTP/1.0 client keeps its connection only when told so; without asking, it is closed.
    kept = raw_exchange(api.port, b"GET /users/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                        read_until_close=False)
    assert b"Connection: keep-alive" in kept
    closed = raw_exchange(api.port, b"GET /users/1 HTTP/1.0\r\n\r\n")
    assert b"Connection: close" in closed and closed.endswith(b'{"id":"1"}')


def test_gzip_when_accepted(api):
    text = "x" * 5000
    with httpx.Client(base_url=api.base) as client:
        packed = client.get("/big", params={"text": text}, headers={"Accept-Encoding": "gzip"})
        assert packed.headers["content-encoding"] == "gzip"
        assert packed.json() == text
        plain = client.get("/big", params={"text": text}, headers={"Accept-Encoding": "identity"})
        assert "content-encoding" not in plain.headers
    curl = shutil.which("curl")
    if curl:
        out = subprocess.run([curl, "-s", "--compressed", "-i", f"{api.base}/big?text={text}"],
                             capture_output=True, check=True).stdout
        assert b"content-encoding: gzip" in out.lower() and out.endswith(f'"{text}"'.encode())


def test_limits(serve, upstream):
    upstream.routes["/slow"] = Answer(200, {"ok": True}, delay=2)
    served = serve(with_slow_route(upstream.port),
        "--max-body", "1k", "--request-timeout", "300ms", "--header-timeout", "500ms",
        "--idle-timeout", "500ms", "--max-connections", "3")
    with httpx.Client(base_url=served.base) as client:
        assert client.post("/request", content=b"x" * 2000).status_code == 413
        chunked = client.post("/request", content=iter([b"y" * 600, b"y" * 600]))
        assert chunked.status_code == 413
        assert client.get("/users/1", headers={"X-Big": "v" * 20000}).status_code == 431
        started = time.monotonic()
        slow = client.get("/slow")
        assert slow.status_code == 504 and time.monotonic() - started < 1.5
        assert slow.json()["request_id"]
    # A client that never finishes its header is cut off at the header deadline.
    started = time.monotonic()
    answer = raw_exchange(served.port, b"GET /users/1 HTTP/1.1\r\nHost: x\r\n")
    assert b"408" in answer and time.monotonic() - started < 2
    # An idle kept-alive connection is closed at the idle deadline.
    with socket.create_connection(("127.0.0.1", served.port), timeout=5) as connection:
        connection.sendall(b"GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"200" in connection.recv(65536)
        started = time.monotonic()
        assert connection.recv(65536) == b""
        assert time.monotonic() - started < 2
    # Connections over the limit are refused with 503.
    held = [socket.create_connection(("127.0.0.1", served.port)) for _ in range(3)]
    try:
        time.sleep(0.2)
        answer = raw_exchange(served.port, b"GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 503")
    finally:
        for connection in held:
            connection.close()


def test_a_timed_out_request_ends_its_route_and_upstream_requests(serve, upstream):
    # The endpoint sets no timeout of its own and the upstream answers only after 1.5 s: the
    # served request answers 504 at its 300 ms deadline, and its route ends there, so the
    # statements after the slow fetch never run (no second upstream request, no log line).
    upstream.routes["/hang"] = Answer(200, {"late": True}, delay=1.5)
    served = serve(routes_program(upstream.port).replace(
        'route GET /users/me -> "me"',
        'route GET /users/me -> "me"\n  route GET /hang -> {\n'
        '    fetch up /hang -> h\n    log "upstream done"\n'
        '    fetch up /after/{h.late} -> after\n    return after\n  }'),
        "--request-timeout", "300ms")
    started = time.monotonic()
    assert httpx.get(served.base + "/hang", timeout=10).status_code == 504
    assert time.monotonic() - started < 1.2
    time.sleep(2.0)
    assert [seen.target for seen in upstream.seen if seen.target.startswith("/after")] == []
    assert not served.log_lines("upstream done")
    # The server goes on answering.
    assert httpx.get(served.base + "/users/me", timeout=10).status_code == 200


def test_access_log_lines(serve, upstream):
    served = serve(routes_program(upstream.port), "--log-format", "json")
    httpx.get(served.base + "/users/9?token=sekrit")
    served.wait_for(lambda: served.log_lines('"/users/9"'), "an access-log line")
    entry = json.loads(served.log_lines('"/users/9"')[0])
    assert entry["method"] == "GET" and entry["status"] == 200 and entry["bytes"] == 10
    assert entry["duration_ms"] >= 0 and entry["request_id"]
    assert not served.log_lines("sekrit")


def test_failure_text_in_the_log_hides_environment_values(serve):
    served = serve('server A {\n  route GET /leak -> {\n    let t = $QUARN_SERVE_SECRET\n'
                   '    assert t == "x"\n  }\n}\n', env={"QUARN_SERVE_SECRET": "hunter2"})
    answer = httpx.get(served.base + "/leak")
    assert answer.status_code == 500 and "hunter2" not in answer.text
    served.wait_for(lambda: served.log_lines("<QUARN_SERVE_SECRET>"), "the redacted failure")
    assert not served.log_lines("hunter2")


def test_graceful_stop_finishes_the_request_in_flight(serve, upstream):
    upstream.routes["/slow"] = Answer(200, {"done": True}, delay=0.5)
    served = serve(with_slow_route(upstream.port))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(httpx.get, served.base + "/slow", timeout=10)
        deadline = time.monotonic() + 10
        while not upstream.seen and time.monotonic() < deadline:
            time.sleep(0.02)
        served.process.send_signal(signal.SIGTERM)
        response = pending.result()
    assert response.status_code == 200 and response.json() == {"done": True}
    assert served.process.wait(timeout=10) == 0
    with pytest.raises(httpx.ConnectError):
        httpx.get(served.base + "/users/1")


def test_workers_share_a_port(serve, upstream):
    served = serve(routes_program(upstream.port), "--workers", "2")
    ids = set()
    for _ in range(40):
        with httpx.Client(base_url=served.base) as client:
            ids.add(client.get("/users/1").headers["x-request-id"].split("-")[0])
    assert len(ids) == 2  # both workers answered
    # A worker that crashes is replaced, and the port keeps answering.
    children = Path(f"/proc/{served.process.pid}/task/{served.process.pid}/children")
    first = int(children.read_text().split()[0])
    os.kill(first, signal.SIGKILL)
    served.wait_for(lambda: served.log_lines("starting another"), "a restarted worker")
    deadline = time.monotonic() + 5
    while len(children.read_text().split()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(children.read_text().split()) == 2
    assert all(httpx.get(served.base + "/users/1").status_code == 200 for _ in range(10))
    assert served.stop() == 0


def test_server_selection(serve, tmp_path):
    two = """
server A { port: 1  route GET /a -> "a" }
server B { route GET /b -> "b" }
"""
    ambiguous = serve(two, expect_start=False)
    assert ambiguous.process.wait(timeout=10) == 2
    chosen = serve(two, "--server", "B")
    assert httpx.get(chosen.base + "/b").json() == "b"
    ports = []
    for _ in range(2):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            ports.append(probe.getsockname()[1])
    each = serve(two.replace("port: 1", f"port: {ports[0]}").replace(
        "server B {", f"server B {{ port: {ports[1]}"), any_port=False)
    each.wait_for(lambda: len(each.ports) == 2, "two startup lines")
    assert sorted(each.ports) == sorted(ports)
    assert httpx.get(f"http://127.0.0.1:{ports[0]}/a").json() == "a"
    assert httpx.get(f"http://127.0.0.1:{ports[1]}/b").json() == "b"
    mounted = serve('server A { base: "/v1/api"  route GET /a -> "a" }')
    assert httpx.get(mounted.base + "/v1/api/a").json() == "a"
    assert httpx.get(mounted.base + "/a").status_code == 404


def test_gateway_example_aggregates_two_upstreams(serve, upstream):
    program = (Path(__file__).resolve().parents[2] / "examples" / "gateway.qn").read_text()
    upstream.routes["/users/1"] = Answer(200, {"id": 1, "name": "Ann", "email": None}, delay=0.5)
    upstream.routes["/users/1/orders"] = Answer(
        200, [{"id": 1, "total": 5, "status": "paid"}, {"id": 2, "total": 9, "status": "cancelled"}],
        delay=0.5)
    upstream.routes["/users/2"] = Answer(404, {"error": "no such user"})
    upstream.routes["/users/2/orders"] = Answer(200, [])
    served = serve(program.replace("127.0.0.1:8765", f"127.0.0.1:{upstream.port}"))
    started = time.monotonic()
    summary = httpx.get(served.base + "/api/users/1/summary", timeout=10)
    assert time.monotonic() - started < 0.9  # both upstream calls in one wave (else 1 s)
    assert summary.json() == {"name": "Ann", "open_orders": 1,
                              "orders": [{"id": 1, "total": 5, "status": "paid"}]}
    assert httpx.get(served.base + "/api/users/2/summary").status_code == 404
