"""A small, fast HTTP/1.1 server on loopback, in a child process, that counts: requests in total
and per path, and the most requests it held open at once. Made for fan-outs of many requests,
where the general loopback server (one thread per connection) would be the bottleneck.

    python3 counting_server.py       (prints its port, then serves)

GET /items/{n}           {"id": n}, after ?delay=<ms> (default 0)
GET /odd-missing/{n}     404 for odd n, else {"id": n}
GET /ids?n=N             [0, 1, ..., N-1]
GET /same                {"v": 1} after 200 ms
GET /__stats             {"requests": .., "paths": {..}, "max_open": .., "open": ..}
POST /__reset            forgets the counts
"""
import asyncio
import json
import sys
import urllib.parse
import urllib.request


class Counts:
    def __init__(self):
        self.reset()

    def reset(self):
        self.requests, self.open, self.max_open, self.paths = 0, 0, 0, {}


async def answer(counts, path, query):
    if path == "/__stats":
        return 200, {"requests": counts.requests, "paths": counts.paths,
                     "max_open": counts.max_open, "open": counts.open}
    if path == "/__reset":
        counts.reset()
        return 200, {}
    counts.requests += 1
    counts.paths[path] = counts.paths.get(path, 0) + 1
    counts.open += 1
    counts.max_open = max(counts.max_open, counts.open)
    try:
        parts = path.strip("/").split("/")
        if parts[0] == "items" and len(parts) == 2:
            delay = int(query.get("delay", ["0"])[0])
            if delay:
                await asyncio.sleep(delay / 1000)
            return 200, {"id": int(parts[1])}
        if parts[0] == "odd-missing" and len(parts) == 2:
            n = int(parts[1])
            return (404, {"error": "missing"}) if n % 2 else (200, {"id": n})
        if path == "/ids":
            return 200, list(range(int(query["n"][0])))
        if path == "/same":
            await asyncio.sleep(0.2)
            return 200, {"v": 1}
        return 404, {"error": "no route"}
    finally:
        counts.open -= 1


async def handle(counts, reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            request_line = head.split(b"\r\n", 1)[0].decode()
            method, target, _ = request_line.split(" ", 2)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if length:
                await reader.readexactly(length)
            url = urllib.parse.urlsplit(target)
            status, body = await answer(counts, url.path, urllib.parse.parse_qs(url.query))
            data = json.dumps(body).encode()
            writer.write(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (status, len(data), data))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    counts = Counts()
    server = await asyncio.start_server(lambda r, w: handle(counts, r, w), "127.0.0.1", 0,
                                        backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


class CountingServer:
    """The server in a child process; `stats()` reads its counts, `reset()` clears them."""

    def __init__(self):
        import subprocess
        self._process = subprocess.Popen([sys.executable, __file__], stdout=subprocess.PIPE,
                                         text=True)
        self.port = int(self._process.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def _get(self, path, method="GET"):
        request = urllib.request.Request(self.base + path, method=method,
                                         data=b"" if method == "POST" else None)
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def stats(self):
        return self._get("/__stats")

    def reset(self):
        self._get("/__reset", "POST")

    def close(self):
        self._process.terminate()
        self._process.wait(timeout=10)


if __name__ == "__main__":
    asyncio.run(main())
