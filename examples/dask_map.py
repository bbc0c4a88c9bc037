"""A quarn flow mapped over 1 000 inputs on a dask.distributed cluster of worker processes.

A Program pickles as its source text and name and compiles again where it lands, so a bound
`program.call` travels to the workers like any Python function. Each call there runs the flow
with the lock released; here the answers come from a small HTTP server on loopback.

    python3 examples/dask_map.py [COUNT] [WORKERS]
"""
import http.server
import json
import sys
import threading

import quarn
from dask.distributed import Client, LocalCluster

SOURCE = """\
endpoint squares {{ base: "{base}" }}

flow square(n: Int) {{
  fetch squares /square/{{n}} -> answer
  return {{ n: n, square: answer.value }}
}}
"""


class SquareHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 - the name http.server dispatches to
        number = int(self.path.rsplit("/", 1)[-1])
        body = json.dumps({"value": number * number}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_server():
    """A threaded server on a free loopback port, serving until the process ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SquareHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def map_on_cluster(program, inputs, workers):
    with LocalCluster(n_workers=workers, threads_per_worker=2, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        futures = client.map(program.call, ["square"] * len(inputs), inputs, pure=False)
        return client.gather(futures)


def main(count=1000, workers=2):
    server = start_server()
    program = quarn.compile(SOURCE.format(base=f"http://127.0.0.1:{server.server_port}"),
                            name="squares.qn")
    inputs = list(range(count))
    distributed = map_on_cluster(program, inputs, workers)
    local = [program.call("square", n) for n in inputs]
    server.shutdown()
    return distributed, local


if __name__ == "__main__":
    arguments = [int(argument) for argument in sys.argv[1:3]]
    distributed, local = main(*arguments)
    print(f"{len(distributed)} results, identical to a local loop: {distributed == local}")
