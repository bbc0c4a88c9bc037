"""Throughput: 20000 GETs in 100 consecutive waves of 200 concurrent requests to a local server
that answers at once over keep-alive connections, by quarn, aiohttp and httpx, and the load
generator wrk (200 connections, 2 threads, 5 s) against the same server, in one run.

    python3 bench/http_throughput.py [--waves 100] [--width 200] [--repeat 3] [--wrk-seconds 5]
                                     [--httpx-repeat 1] [--server nginx|python]
                                     [--quarn-before DIR]

The server is nginx with bench/nginx.conf (one worker, a small fixed JSON body) when nginx is
installed, so that the server is not what limits the fastest clients; otherwise (or with
--server python) bench/http_server.py in its own process. Each wave waits for the previous one
(in quarn every wave is a flow call whose argument is the previous wave's result). quarn runs in
a child process per measurement; --quarn-before DIR adds a second quarn build (installed with
`pip install --target DIR`) measured the same way, side by side. The table gives requests per
second (median of --repeat; of --httpx-repeat for httpx), the CPU time of the client alone, CPU
per request and the connections the server accepted (keep-alive reuses them across waves); wrk
runs once per repetition as well, and its median is reported. Goals: quarn at least half of wrk's
requests per second (stretch 70 %), quarn's CPU per request at most 0.15x aiohttp's.
"""
import argparse
import asyncio
import re
import shutil
import statistics
import subprocess

from http_support import (NginxServer, QuarnBuilds, Server, measure, medians, nginx_path,
                          require_peers, table, verdict)

require_peers(["quarn", "aiohttp", "httpx"])

import aiohttp  # noqa: E402
import httpx  # noqa: E402

import quarn  # noqa: E402


def quarn_program(base, waves, width, expected):
    """A flow fetching one wave of `width` distinct paths and returning `w + 1` when the answers'
    `n` fields add up to `expected`, called `waves` times, each call on the previous result."""
    half = width // 2
    # `concurrency` lets a whole wave be in flight, like aiohttp's `limit=width` and wrk's
    # connections (the endpoint's default is 64).
    lines = [f'endpoint api {{\n  base: "{base}"\n  timeout: 60s\n  concurrency: {width}\n}}',
             "flow wave(w: Int) {"]
    lines += [f"  fetch api /r/{{w}}/{k} -> r{k}" for k in range(width)]
    # Two sums of half the terms each keep an operator chain well within the nesting limit.
    lines.append("  let a = " + " + ".join(f"r{k}.n" for k in range(half)))
    lines.append("  let b = " + " + ".join(f"r{k}.n" for k in range(half, width)))
    lines.append(f"  return w + 1 + (a + b) - {expected}")
    lines.append("}")
    previous = "0"
    for i in range(1, waves + 1):
        lines.append(f"wave({previous}) -> w{i}")
        previous = f"w{i}"
    lines.append(f"return {previous}")
    return "\n".join(lines) + "\n"


async def aiohttp_waves(base, waves, width, answers):
    connector = aiohttp.TCPConnector(limit=width)
    async with aiohttp.ClientSession(connector=connector,
                                     timeout=aiohttp.ClientTimeout(total=60)) as session:
        async def one(w, k):
            async with session.get(f"{base}/r/{w}/{k}") as response:
                response.raise_for_status()
                return (await response.json())["n"]
        for w in range(waves):
            got = await asyncio.gather(*(one(w, k) for k in range(width)))
            if got != answers:
                raise SystemExit("aiohttp returned wrong values")


async def httpx_waves(base, waves, width, answers):
    limits = httpx.Limits(max_connections=width, max_keepalive_connections=width)
    async with httpx.AsyncClient(limits=limits, timeout=60) as client:
        async def one(w, k):
            response = await client.get(f"{base}/r/{w}/{k}")
            response.raise_for_status()
            return response.json()["n"]
        for w in range(waves):
            got = await asyncio.gather(*(one(w, k) for k in range(width)))
            if got != answers:
                raise SystemExit("httpx returned wrong values")


def run_wrk(base, seconds):
    """wrk's requests per second and its text, or None when wrk is not installed."""
    if shutil.which("wrk") is None:
        return None, "wrk is not installed (apt-get install wrk)"
    out = subprocess.run(["wrk", "-c", "200", "-t", "2", "-d", f"{seconds}s", f"{base}/r/1/7"],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"Requests/sec:\s*([0-9.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    if errors:
        raise SystemExit("wrk saw errors:\n" + out)
    return float(found.group(1)), out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--waves", type=int, default=100)
    parser.add_argument("--width", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--wrk-seconds", type=int, default=5)
    parser.add_argument("--httpx-repeat", type=int, default=1,
                        help="repetitions for httpx, which takes over a minute per run (0: skip it)")
    parser.add_argument("--server", choices=["nginx", "python"],
                        default="nginx" if nginx_path() else "python")
    parser.add_argument("--quarn-before", metavar="DIR",
                        help="a second quarn build (pip install --target DIR) to measure as well")
    args = parser.parse_args()
    total = args.waves * args.width
    builds = QuarnBuilds(args.quarn_before)

    with (NginxServer() if args.server == "nginx" else Server()) as server:
        # nginx answers {"n": 1} everywhere; the Python server {"n": k} for /r/w/k.
        answers = [1] * args.width if args.server == "nginx" else list(range(args.width))
        src = quarn_program(server.base, args.waves, args.width, sum(answers))
        plan = quarn.explain(src)
        if f"\u2016 {args.width} requests in parallel" not in plan:
            raise SystemExit("quarn did not plan a wave as one:\n" + plan[:2000])

        def run_quarn(label):
            result, wall, cpu = builds.run(label, src)
            if result != str(args.waves):
                raise SystemExit(f"{label} returned {result!r}, expected {args.waves}")
            return wall, cpu

        def in_process(action):
            _, wall, cpu = measure(action)
            return wall, cpu

        clients = {label: (lambda label=label: run_quarn(label)) for label in builds.labels()}
        clients["aiohttp"] = lambda: in_process(
            lambda: asyncio.run(aiohttp_waves(server.base, args.waves, args.width, answers)))
        clients["httpx"] = lambda: in_process(
            lambda: asyncio.run(httpx_waves(server.base, args.waves, args.width, answers)))
        if args.httpx_repeat < 1:
            del clients["httpx"]
        runs = {name: [] for name in clients}
        connections = {}
        wrk_runs, wrk_text = [], ""
        for repetition in range(args.repeat):
            # wrk takes its turn in every repetition too, so that all see the same conditions.
            server.reset()
            rps_now, wrk_text = run_wrk(server.base, args.wrk_seconds)
            if rps_now is not None:
                wrk_runs.append(rps_now)
            for name, action in clients.items():
                if name == "httpx" and repetition >= args.httpx_repeat:
                    continue
                server.reset()
                wall, cpu = action()
                stats = server.stats()
                if stats["requests"] != total:
                    raise SystemExit(f"{name}: the server answered {stats['requests']} requests")
                connections[name] = stats["connections"]
                runs[name].append((wall, cpu))
    builds.close()
    best = {name: medians(r) for name, r in runs.items()}
    wrk_rps = statistics.median(wrk_runs) if wrk_runs else None

    rps = {name: total / wall for name, (wall, _) in best.items()}
    us = {name: cpu / total * 1e6 for name, (_, cpu) in best.items()}
    print(f"throughput: {total} GETs in {args.waves} waves of {args.width} against "
          f"{args.server} (median of {args.repeat}, httpx of {min(args.repeat, args.httpx_repeat)})\n")
    rows = [[name, f"{rps[name]:,.0f}", f"{wall:.3f}", f"{cpu:.3f}", f"{us[name]:.1f}",
             connections[name]]
            for name, (wall, cpu) in best.items()]
    if wrk_rps is not None:
        rows.append(["wrk -c 200 -t 2", f"{wrk_rps:,.0f}", f"{args.wrk_seconds} (fixed)", "-", "-",
                     "200"])
    table(["client", "req/s", "wall s", "client CPU s", "CPU us/req", "connections"], rows)
    print()
    goals = []
    for label in builds.labels():
        if wrk_rps is not None:
            share = rps[label] / wrk_rps
            goals.append([f"{label}: >= 50% of wrk req/s (stretch 70%)", f"{share:.0%}",
                          verdict(share >= 0.5) + (" (stretch met)" if share >= 0.7 else "")])
        else:
            goals.append([f"{label}: >= 50% of wrk req/s", wrk_text, "not measured"])
        goals.append([f"{label}: CPU/request <= 0.15x aiohttp's", f"{us[label] / us['aiohttp']:.3f}x",
                      verdict(us[label] <= 0.15 * us["aiohttp"])])
        goals.append([f"{label}: req/s vs aiohttp (no goal)", f"{rps[label] / rps['aiohttp']:.2f}x",
                      "-"])
    if "quarn before" in rps:
        goals.append(["quarn vs quarn before, req/s", f"{rps['quarn'] / rps['quarn before']:.2f}x",
                      "-"])
        goals.append(["quarn vs quarn before, CPU/request",
                      f"{us['quarn'] / us['quarn before']:.2f}x", "-"])
    table(["goal", "ratio", "verdict"], goals)


if __name__ == "__main__":
    main()
