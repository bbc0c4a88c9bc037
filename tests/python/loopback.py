"""Real HTTP servers on loopback for the tests: scripted answers per path, every request seen
recorded. Plain HTTP/1.1 in a thread; HTTPS with a CA made by the test set-up."""
import gzip
import http.server
import json
import socketserver
import ssl
import threading
import time


class Answer:
    """What the server sends for one request: a status, a body (bytes, str or a JSON-able
    value), extra headers, and a delay before answering."""

    def __init__(self, status=200, body=b"", headers=None, delay=0.0, gzip_body=False):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        if gzip_body:
            body = gzip.compress(body)
            headers = {**(headers or {}), "Content-Encoding": "gzip"}
        self.status, self.body, self.headers, self.delay = status, body, headers or {}, delay


class Seen:
    def __init__(self, method, target, headers, body, version):
        self.method, self.target, self.headers, self.body, self.version = (
            method, target, headers, body, version)

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else ""


class LoopbackServer:
    """A threaded HTTP/1.1 server. `routes` maps a path to an Answer, or to a list of Answers
    given out in turn (the last one repeats)."""

    def __init__(self, tls_context=None):
        self.routes = {}
        self.seen = []
        self._lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                owner._record(Seen(self.command, self.path, dict(self.headers.items()), body,
                                   self.request_version))
                answer = owner._next_answer(self.path.split("?", 1)[0])
                if answer.delay:
                    time.sleep(answer.delay)
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer.body)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _answer

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", 0), Handler)
        if tls_context is not None:
            self._server.socket = tls_context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.base = f"{'https' if tls_context else 'http'}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _record(self, seen):
        with self._lock:
            self.seen.append(seen)

    def _next_answer(self, path):
        with self._lock:
            answer = self.routes.get(path, Answer(404, {"error": "no route"}))
            if isinstance(answer, list):
                return answer.pop(0) if len(answer) > 1 else answer[0]
            return answer

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def tls_server_context(ca, hostname="localhost"):
    """A server-side TLS context whose certificate `ca` (a trustme CA) signed."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert(hostname, "127.0.0.1").configure_cert(context)
    return context
