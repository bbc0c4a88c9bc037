"""Fan-out over data: `fetch api /items/{id} for id in ids max N` with the endpoint's
`concurrency: 200`, against aiohttp doing the same with a semaphore of 200, in one run; then
1000 ids that all ask the same URL, counting what reaches the server.

    python3 bench/http_fanout_data.py [--ids 10000] [--delay-ms 20] [--concurrency 200]
                                      [--repeat 3] [--upstream nginx|python]

The server is nginx with its echo module answering every GET after --delay-ms (bench/nginx.conf,
as bench/serve_bench.py uses it), or bench/http_server.py without nginx. quarn runs in a child
process that measures quarn.run alone (wall, CPU, and its peak RSS growth over the run); aiohttp
runs in this process. The best of --repeat is reported. Goals: quarn's wall within 1.2x of the
ideal (ids / concurrency x delay), quarn's CPU at most 0.25x aiohttp's, peak RSS growth under
100 MB, and exactly one request for the 1000 same-URL ids.
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile

from http_support import (NginxServer, Server, measure, nginx_can_delay, quarn_site,
                          raise_fd_limit, require_peers, table, verdict)

require_peers(["quarn", "aiohttp"])

import aiohttp  # noqa: E402

# Runs one program in a child process: wall and CPU of quarn.run alone, and how far the peak RSS
# rose during it (ru_maxrss before the run is the interpreter's and the module's).
_CHILD = """
import json, resource, sys, time
import quarn
src = open(sys.argv[1]).read()
def usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_maxrss
cpu0, rss0 = usage()
wall0 = time.perf_counter()
result = quarn.run(src)
wall = time.perf_counter() - wall0
cpu1, rss1 = usage()
print(json.dumps({"result": result, "wall": wall, "cpu": cpu1 - cpu0,
                  "rss_growth_mb": (rss1 - rss0) / 1024}))
"""


def quarn_program(base, ids, concurrency, path):
    id_list = ", ".join(str(k) for k in range(ids))
    return (f'endpoint api {{\n  base: "{base}"\n  timeout: 60s\n  concurrency: {concurrency}\n}}\n'
            f"let ids = [{id_list}]\n"
            f"fetch api {path} for id in ids max {ids} -> items\n"
            "return items\n")


def run_quarn(src):
    with tempfile.NamedTemporaryFile("w", suffix=".qn", delete=False) as out:
        out.write(src)
    try:
        env = dict(os.environ, PYTHONPATH=quarn_site())
        done = subprocess.run([sys.executable, "-c", _CHILD, out.name], env=env,
                              capture_output=True, text=True, preexec_fn=raise_fd_limit)
    finally:
        os.unlink(out.name)
    if done.returncode != 0:
        raise SystemExit(f"quarn failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


async def aiohttp_fanout(base, ids, concurrency):
    limit = asyncio.Semaphore(concurrency)
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0),
                                     timeout=aiohttp.ClientTimeout(total=60)) as session:
        async def one(k):
            async with limit:
                async with session.get(f"{base}/items/{k}") as response:
                    response.raise_for_status()
                    return (await response.json())["n"]
        return await asyncio.gather(*(one(k) for k in range(ids)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ids", type=int, default=10000)
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--concurrency", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--upstream", choices=["nginx", "python"],
                        default="nginx" if nginx_can_delay() else "python")
    arguments = parser.parse_args()
    raise_fd_limit()
    if arguments.upstream == "nginx":
        server = NginxServer(delay_ms=arguments.delay_ms)
    else:
        server = Server("--delay-ms", str(arguments.delay_ms))
    ideal = arguments.ids / arguments.concurrency * arguments.delay_ms / 1000
    with server:
        src = quarn_program(server.base, arguments.ids, arguments.concurrency, "/items/{id}")
        best = {}
        for _ in range(arguments.repeat):
            server.reset()
            report = run_quarn(src)
            assert len(json.loads(report["result"])) == arguments.ids, report["result"][:200]
            requests = server.stats()["requests"]
            row = best.setdefault("quarn", dict(report, requests=requests))
            if report["wall"] < row["wall"]:
                best["quarn"] = dict(report, requests=requests)
            server.reset()
            values, wall, cpu = measure(lambda: asyncio.run(
                aiohttp_fanout(server.base, arguments.ids, arguments.concurrency)))
            assert len(values) == arguments.ids
            row = best.setdefault("aiohttp", {"wall": wall, "cpu": cpu})
            if wall < row["wall"]:
                best["aiohttp"] = {"wall": wall, "cpu": cpu}

        server.reset()
        same = run_quarn(quarn_program(server.base, 1000, arguments.concurrency, "/same"))
        same_requests = server.stats()["requests"]

    quarn_row, peer = best["quarn"], best["aiohttp"]
    print(f"{arguments.ids} ids, server delay {arguments.delay_ms:g} ms ({arguments.upstream}), "
          f"concurrency {arguments.concurrency}, best of {arguments.repeat}; "
          f"ideal wall {ideal:.3f} s\n")
    table(["client", "wall s", "CPU s", "peak RSS growth MB", "requests at the server"],
          [["quarn", f"{quarn_row['wall']:.3f}", f"{quarn_row['cpu']:.3f}",
            f"{quarn_row['rss_growth_mb']:.1f}", quarn_row["requests"]],
           ["aiohttp + semaphore", f"{peer['wall']:.3f}", f"{peer['cpu']:.3f}", "", ""]])
    wall_ratio = quarn_row["wall"] / ideal
    cpu_ratio = quarn_row["cpu"] / peer["cpu"]
    print()
    print(f"quarn wall / ideal:      {wall_ratio:.2f}x  (goal <= 1.2x: {verdict(wall_ratio <= 1.2)})")
    print(f"quarn CPU / aiohttp CPU: {cpu_ratio:.2f}x  (goal <= 0.25x: {verdict(cpu_ratio <= 0.25)})")
    print(f"quarn peak RSS growth:   {quarn_row['rss_growth_mb']:.1f} MB  "
          f"(goal < 100 MB: {verdict(quarn_row['rss_growth_mb'] < 100)})")
    print(f"1000 ids, one URL:       {same_requests} request(s) at the server  "
          f"(goal exactly 1: {verdict(same_requests == 1)})")


if __name__ == "__main__":
    main()
