"""Real HTTP servers on loopback for the tests, each in a child process: quarn.run keeps the
interpreter lock while it waits for the network, so a server thread in the test process itself
could never answer. The test scripts answers per path and reads back every request the server
saw through control paths under /__control/, between runs.

    python3 loopback.py [--cert CERT --key KEY]    (prints its port, then serves)
"""
import argparse
import base64
import gzip
import http.server
import json
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

CONTROL = "/__control"


class Answer:
    """What the server sends for one request: a status, a body (bytes, str or a JSON-able
    value), extra headers (a dict, or a list of (name, value) pairs to repeat a name), and a
    delay in seconds before answering. `endless` sends a chunked body that never ends."""

    def __init__(self, status=200, body=b"", headers=None, delay=0.0, gzip_body=False,
                 endless=False):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if gzip_body:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        self.status, self.body, self.headers, self.delay = status, body, headers, delay
        self.endless = endless

    def to_json(self):
        return {"status": self.status, "body": base64.b64encode(self.body).decode(),
                "headers": self.headers, "delay": self.delay, "endless": self.endless}


class Seen:
    """One request as the server saw it."""

    def __init__(self, record):
        self.method = record["method"]
        self.target = record["target"]
        self.headers = record["headers"]
        self.header_lines = [tuple(line) for line in record["header_lines"]]  # repeats kept
        self.body = base64.b64decode(record["body"])
        self.time = record["time"]

    @property
    def path(self):
        return self.target.split("?", 1)[0]


class _Routes(dict):
    def __init__(self, server):
        super().__init__()
        self._server = server

    def __setitem__(self, path, answers):
        super().__setitem__(path, answers)
        listed = answers if isinstance(answers, list) else [answers]
        self._server._control("POST", "/routes",
                              {"path": path, "answers": [a.to_json() for a in listed]})


class LoopbackServer:
    """A threaded HTTP/1.1 server in a child process. `routes[path] = Answer(...)` or a list of
    Answers given out in turn (the last one repeats); `seen` lists the requests so far."""

    def __init__(self, cert=None, key=None, ca_file=None):
        command = [sys.executable, __file__]
        if cert:
            command += ["--cert", str(cert), "--key", str(key)]
        self._process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.port = int(self._process.stdout.readline())
        self.base = f"{'https' if cert else 'http'}://127.0.0.1:{self.port}"
        self._context = ssl.create_default_context(cafile=str(ca_file)) if cert else None
        self.routes = _Routes(self)

    def _control(self, method, what, payload=None):
        data = json.dumps(payload).encode() if payload is not None else None
        request = urllib.request.Request(self.base + CONTROL + what, data=data, method=method)
        with urllib.request.urlopen(request, context=self._context, timeout=10) as response:
            return json.loads(response.read())

    @property
    def seen(self):
        return [Seen(record) for record in self._control("GET", "/seen")]

    def close(self):
        self._process.terminate()
        self._process.wait(timeout=10)


# ---------------------------------------------------------------------------------------------
# The child process
# ---------------------------------------------------------------------------------------------

def serve(cert, key):
    routes, seen, lock = {}, [], threading.Lock()

    def next_answer(path):
        with lock:
            answers = routes.get(path)
            if not answers:
                return Answer(404, {"error": "no route"})
            record = answers.pop(0) if len(answers) > 1 else answers[0]
        answer = Answer(record["status"], base64.b64decode(record["body"]), record["headers"],
                        record["delay"], endless=record["endless"])
        return answer

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _send(self, answer):
            if answer.delay:
                time.sleep(answer.delay)
            self.send_response(answer.status)
            for name, value in answer.headers:
                self.send_header(name, value)
            if answer.endless:
                return self._send_endless()
            self.send_header("Content-Length", str(len(answer.body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(answer.body)

        def _send_endless(self):
            """A chunked JSON array that goes on until the client hangs up."""
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"1," * 32768
            self.close_connection = True
            try:
                self.wfile.write(b"1\r\n[\r\n")
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except (BrokenPipeError, ConnectionResetError):
                pass

        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path.startswith(CONTROL):
                return self._send(Answer(200, self._control(body)))
            with lock:
                seen.append({"method": self.command, "target": self.path,
                             "headers": dict(self.headers.items()),
                             "header_lines": list(self.headers.items()),
                             "body": base64.b64encode(body).decode(), "time": time.monotonic()})
            self._send(next_answer(self.path.split("?", 1)[0]))

        def _control(self, body):
            if self.path == CONTROL + "/routes":
                update = json.loads(body)
                with lock:
                    routes[update["path"]] = update["answers"]
                return {}
            with lock:
                return list(seen)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _answer

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        # Room for many clients connecting at once (the default backlog of 5 drops connections).
        request_queue_size = 128

    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    arguments = parser.parse_args()
    serve(arguments.cert, arguments.key)
