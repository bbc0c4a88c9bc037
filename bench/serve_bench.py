"""`quarn serve` as an aggregation gateway, beside the same endpoint written with aiohttp and
with FastAPI + httpx under uvicorn, in one run.

    python3 bench/serve_bench.py [--duration 10] [--connections 100] [--delay-ms 5]
                                 [--upstream nginx|python] [--quarn PATH]

The endpoint asks an upstream server (every answer after --delay-ms) for three resources in one
wave and merges them. The upstream is nginx with one worker and its echo module (Debian:
nginx, libnginx-mod-http-echo), so that the upstream is not what limits the gateways; without
them, or with --upstream python, it is bench/http_server.py. Each gateway runs as its own process and is
driven by `wrk -c CONNECTIONS -d DURATION --latency`; the script reports requests per second
and the 50th and 99th latency percentiles, and the ratios against the goals: quarn >= 3x
aiohttp's requests per second with a p99 no worse than aiohttp's, and `--workers 2` >= 1.6x
one worker. A benchmark, not a test: it prints, it never asserts a speed.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from http_support import (HERE, NginxServer, Server, nginx_can_delay, raise_fd_limit,
                          require_peers, table, verdict)

PROGRAM = """\
endpoint upstream { base: "http://127.0.0.1:PORT" }

server Gateway {
  route GET /agg -> {
    fetch upstream /a/1 -> a
    fetch upstream /b/2 -> b
    fetch upstream /c/3 -> c
    return { a: a.n, b: b.n, c: c.n }
  }
}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_answering(url, process):
    for _ in range(200):
        if process.poll() is not None:
            raise RuntimeError(f"the gateway for {url} ended with status {process.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=2) as answer:
                if answer.status == 200:
                    return answer.read()
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{url} never answered")


def wrk(url, connections, duration):
    """Runs wrk against `url`; returns (requests per second, p50 ms, p99 ms, errors)."""
    # A long timeout, so that a slow gateway's late answers count instead of vanishing.
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{duration}s",
                          "--timeout", "10s", "--latency", url], capture_output=True, text=True, check=True).stdout

    def millis(label):
        found = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not found:
            return float("nan")
        value, unit = float(found.group(1)), found.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    problems = (int(errors.group(1)) if errors else 0)
    if socket_errors:
        problems += sum(int(n) for n in re.findall(r"\d+", socket_errors.group(1)))
    return rate, millis("50"), millis("99"), problems


def gateway(name, command, port, log):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log,
                               preexec_fn=raise_fd_limit)
    url = f"http://127.0.0.1:{port}/agg"
    try:
        wait_until_answering(url, process)
    except Exception:
        process.kill()
        raise
    return process, url


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--delay-ms", type=float, default=5.0)
    parser.add_argument("--upstream", choices=["nginx", "python"],
                        default="nginx" if nginx_can_delay() else "python")
    parser.add_argument("--quarn", default=shutil.which("quarn"), help="the quarn command")
    arguments = parser.parse_args()
    if arguments.upstream == "nginx" and not nginx_can_delay():
        print("nginx with its echo module is missing: apt-get install nginx "
              "libnginx-mod-http-echo (or use --upstream python)", file=sys.stderr)
        sys.exit(2)
    require_peers(["aiohttp", "fastapi", "uvicorn", "httpx"])
    if not shutil.which("wrk"):
        print("wrk is missing: apt-get install wrk", file=sys.stderr)
        sys.exit(2)
    if not arguments.quarn:
        print("the quarn command is missing: pip install . (or name it with --quarn)",
              file=sys.stderr)
        sys.exit(2)

    scratch = tempfile.mkdtemp(prefix="serve_bench_")
    rows, results = [], {}
    if arguments.upstream == "nginx":
        upstream_server = NginxServer(delay_ms=arguments.delay_ms)
    else:
        upstream_server = Server("--delay-ms", str(arguments.delay_ms))
    with upstream_server as upstream, \
            open(os.path.join(scratch, "gateways.log"), "w") as log:
        program = os.path.join(scratch, "gateway.qn")
        with open(program, "w") as file:
            file.write(PROGRAM.replace("PORT", str(upstream.port)))
        peers = os.path.join(HERE, "serve_peers.py")
        gateways = [
            ("quarn serve", lambda p: [arguments.quarn, "serve", "--port", str(p), program]),
            ("quarn serve --workers 2",
             lambda p: [arguments.quarn, "serve", "--workers", "2", "--port", str(p), program]),
            ("aiohttp", lambda p: [sys.executable, peers, "aiohttp", str(p), upstream.base]),
            ("FastAPI + httpx (uvicorn)",
             lambda p: [sys.executable, peers, "fastapi", str(p), upstream.base]),
        ]
        for name, command in gateways:
            port = free_port()
            process, url = gateway(name, command(port), port, log)
            try:
                wrk(url, arguments.connections, 2)  # warm-up: connections, pools, caches
                rate, p50, p99, problems = wrk(url, arguments.connections, arguments.duration)
            finally:
                process.terminate()
                process.wait(timeout=30)
            results[name] = (rate, p99)
            rows.append([name, f"{rate:,.0f}", f"{p50:.2f}", f"{p99:.2f}", problems])

    print(f"\naggregation of 3 upstream GETs ({arguments.delay_ms:g} ms each, "
          f"{arguments.upstream} upstream) per request, "
          f"wrk -c {arguments.connections} -d {arguments.duration}s:\n")
    table(["gateway", "req/s", "p50 ms", "p99 ms", "errors"], rows)
    quarn_rate, quarn_p99 = results["quarn serve"]
    aiohttp_rate, aiohttp_p99 = results["aiohttp"]
    fastapi_rate, _ = results["FastAPI + httpx (uvicorn)"]
    two_rate, _ = results["quarn serve --workers 2"]
    print()
    print(f"quarn / aiohttp req/s:   {quarn_rate / aiohttp_rate:.2f}x  "
          f"(goal >= 3x: {verdict(quarn_rate >= 3 * aiohttp_rate)})")
    print(f"quarn / FastAPI req/s:   {quarn_rate / fastapi_rate:.2f}x")
    print(f"quarn p99 / aiohttp p99: {quarn_p99 / aiohttp_p99:.2f}x  "
          f"(goal <= 1x: {verdict(quarn_p99 <= aiohttp_p99)})")
    print(f"2 workers / 1 worker:    {two_rate / quarn_rate:.2f}x  "
          f"(goal >= 1.6x: {verdict(two_rate >= 1.6 * quarn_rate)})")


if __name__ == "__main__":
    main()
