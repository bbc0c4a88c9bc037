"""The HTTP server the HTTP benchmarks measure clients against, run as its own process so that
no client shares an interpreter (or a GIL) with it.

    python3 bench/http_server.py [--delay-ms 50] [--big FILE] [--backlog 4096]

A bare asyncio protocol rather than a web framework: parsing stays out of the way of the
clients under test, and one process holds thousands of concurrent connections. It prints
"ready PORT" on standard output once it listens on 127.0.0.1 (an ephemeral port).

Routes (GET only; keep-alive unless the request says "Connection: close"):
    /big        the bytes of --big as application/json
    /__stats    {"connections": accepted connections, "requests": answered requests}
    /__reset    zeroes both counters
    anything    {"n": K}, K the path's last segment when it is a number, else 0; answered after
                --delay-ms milliseconds
"""
import argparse
import asyncio
import json
import socket
import sys

STATS = {"connections": 0, "requests": 0}


def head(status, length, keep_alive):
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n"
            f"Connection: {'keep-alive' if keep_alive else 'close'}\r\n\r\n").encode()


class Handler(asyncio.Protocol):
    delay = 0.0
    big = None

    def connection_made(self, transport):
        STATS["connections"] += 1
        self.transport = transport
        self.buffer = b""
        self.loop = asyncio.get_running_loop()

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            request, self.buffer = self.buffer[:end], self.buffer[end + 4:]
            self.answer(request)

    def answer(self, request):
        line, _, headers = request.partition(b"\r\n")
        parts = line.split(b" ")
        target = parts[1] if len(parts) > 1 else b"/"
        path = target.split(b"?", 1)[0]
        keep_alive = b"connection: close" not in headers.lower()
        if path == b"/big" and self.big is not None:
            self.send(head("200 OK", len(self.big), keep_alive), keep_alive, self.big)
            return
        if path == b"/__stats":
            body = json.dumps(STATS).encode()
            self.send(head("200 OK", len(body), keep_alive) + body, keep_alive)
            return
        if path == b"/__reset":
            STATS["connections"] = STATS["requests"] = 0
            self.send(head("200 OK", 2, keep_alive) + b"{}", keep_alive)
            return
        last = path.rsplit(b"/", 1)[-1]
        body = b'{"n":%d}' % (int(last) if last.isdigit() else 0)
        response = head("200 OK", len(body), keep_alive) + body
        if self.delay > 0:
            self.loop.call_later(self.delay, self.send, response, keep_alive)
        else:
            self.send(response, keep_alive)

    def send(self, response, keep_alive, body=None):
        if self.transport.is_closing():
            return
        STATS["requests"] += 1
        self.transport.write(response)
        if body is not None:
            self.transport.write(body)  # a large body goes out without a concatenated copy
        if not keep_alive:
            self.transport.close()


async def serve(args):
    Handler.delay = args.delay_ms / 1000.0
    if args.big:
        with open(args.big, "rb") as file:
            Handler.big = file.read()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(args.backlog)
    server = await asyncio.get_running_loop().create_server(Handler, sock=listener,
                                                            backlog=args.backlog)
    print(f"ready {listener.getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--big", help="file whose bytes /big serves")
    parser.add_argument("--backlog", type=int, default=4096)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
