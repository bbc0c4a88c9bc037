"""Fan-out latency: one wave of 1000 concurrent GETs to a server that answers each after 50 ms,
by quarn and by the asyncio clients a Python user would pick, side by side in one run.

    python3 bench/http_fanout.py [--requests 1000] [--delay-ms 50] [--repeat 3]
                                 [--quarn-before DIR] [--skip-httpx]

The server is bench/http_server.py in its own process. For every client the table gives the
wall time of the whole wave and the CPU time (user + system) the client spent on it (quarn runs
in a child process that measures quarn.run alone; --quarn-before DIR adds a second quarn build,
installed with `pip install --target DIR`, measured the same way); every repetition starts from
cold connections (a new session, a new quarn run), and the median of --repeat is reported. Goals:
quarn's wall time at most aiohttp's and below httpx's; quarn's CPU time at most 0.2x aiohttp's.
"""
import argparse
import asyncio
import json

from http_support import QuarnBuilds, Server, measure, medians, require_peers, table, verdict

require_peers(["quarn", "aiohttp", "httpx"])

import aiohttp  # noqa: E402
import httpx  # noqa: E402

import quarn  # noqa: E402


def quarn_program(base, n):
    """One block of `n` independent GETs with distinct paths, every result used, all in flight
    at once (`concurrency` lifts the endpoint's default limit of 64, as aiohttp's `limit=0`
    lifts its own)."""
    lines = [f'endpoint api {{\n  base: "{base}"\n  timeout: 60s\n  concurrency: {n}\n}}']
    lines += [f"fetch api /r/{k} -> r{k}" for k in range(n)]
    lines.append("return [" + ", ".join(f"r{k}.n" for k in range(n)) + "]")
    return "\n".join(lines) + "\n"


async def aiohttp_wave(base, n):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0),
                                     timeout=aiohttp.ClientTimeout(total=60)) as session:
        async def one(k):
            async with session.get(f"{base}/r/{k}") as response:
                response.raise_for_status()
                return (await response.json())["n"]
        return await asyncio.gather(*(one(k) for k in range(n)))


async def httpx_wave(base, n):
    limits = httpx.Limits(max_connections=n, max_keepalive_connections=n)
    async with httpx.AsyncClient(limits=limits, timeout=60) as client:
        async def one(k):
            response = await client.get(f"{base}/r/{k}")
            response.raise_for_status()
            return response.json()["n"]
        return await asyncio.gather(*(one(k) for k in range(n)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--delay-ms", type=float, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quarn-before", metavar="DIR",
                        help="a second quarn build (pip install --target DIR) to measure as well")
    parser.add_argument("--skip-httpx", action="store_true", help="leave out httpx (slow here)")
    args = parser.parse_args()
    n = args.requests
    builds = QuarnBuilds(args.quarn_before)

    with Server("--delay-ms", str(args.delay_ms)) as server:
        src = quarn_program(server.base, n)
        plan = quarn.explain(src)
        if f"\u2016 {n} requests in parallel" not in plan:
            raise SystemExit("quarn did not plan the requests as one wave:\n" + plan[:2000])

        def run_quarn(label):
            result, wall, cpu = builds.run(label, src)
            return json.loads(result), wall, cpu

        clients = {label: (lambda label=label: run_quarn(label)) for label in builds.labels()}
        clients["aiohttp"] = lambda: measure(lambda: asyncio.run(aiohttp_wave(server.base, n)))
        if not args.skip_httpx:
            clients["httpx"] = lambda: measure(lambda: asyncio.run(httpx_wave(server.base, n)))
        runs = {name: [] for name in clients}
        connections = {}
        for _ in range(args.repeat):
            # Interleaved, so that noise from other work on the machine spreads over every client.
            for name, action in clients.items():
                server.reset()
                values, wall, cpu = action()
                if list(values) != list(range(n)):
                    raise SystemExit(f"{name} returned wrong values")
                connections[name] = server.stats()["connections"]
                runs[name].append((wall, cpu))
    builds.close()
    best = {name: medians(r) for name, r in runs.items()}

    floor = args.delay_ms / 1000
    print(f"fan-out: one wave of {n} GETs, server answers after {args.delay_ms:g} ms "
          f"(median of {args.repeat}; ideal wall time {floor:.3f} s)\n")
    table(["client", "wall s", "over ideal s", "client CPU s", "connections"],
          [[name, f"{wall:.3f}", f"{wall - floor:.3f}", f"{cpu:.3f}", connections[name]]
           for name, (wall, cpu) in best.items()])
    a_wall, a_cpu = best["aiohttp"]
    goals = []
    for label in builds.labels():
        q_wall, q_cpu = best[label]
        goals.append([f"{label}: wall <= aiohttp wall", f"{q_wall / a_wall:.2f}x",
                      verdict(q_wall <= a_wall)])
        if "httpx" in best:
            goals.append([f"{label}: wall < httpx wall", f"{q_wall / best['httpx'][0]:.2f}x",
                          verdict(q_wall < best["httpx"][0])])
        goals.append([f"{label}: CPU <= 0.2x aiohttp CPU", f"{q_cpu / a_cpu:.3f}x",
                      verdict(q_cpu <= 0.2 * a_cpu)])
    if "quarn before" in best:
        goals.append(["quarn vs quarn before, CPU", f"{best['quarn'][1] / best['quarn before'][1]:.2f}x",
                      "-"])
    print()
    table(["goal", "ratio", "verdict"], goals)


if __name__ == "__main__":
    main()
