"""The Python surface under load, side by side in one run: 200 concurrent call_async on one
asyncio loop against aiohttp doing the same requests, and Program.call from 8 threads against
one thread.

    python3 bench/python_api.py [--calls 200] [--wave 10] [--delay-ms 20] [--seconds 5]
                                [--threads 8] [--repeat 3]

The server is bench/http_server.py in its own process, answering every GET after --delay-ms.
Asynchronous: --calls concurrent call_async of a flow that fetches a wave of --wave GETs, and
aiohttp fetching the same --calls x --wave URLs from as many tasks; wall time and CPU time (user
+ system, every thread of this process) of the best of --repeat. Goals: quarn's wall time at
most 1.5x aiohttp's, its CPU at most 0.5x. Threads: completed calls of a one-GET flow in
--seconds, from --threads threads sharing one Program and from one thread. Goal: at least 6x.
"""
import argparse
import asyncio
import threading
import time

from http_support import Server, measure, require_peers, table, verdict

require_peers(["quarn", "aiohttp"])

import aiohttp  # noqa: E402

import quarn  # noqa: E402


def wave_program(base, wave):
    lines = [f'endpoint api {{\n  base: "{base}"\n  timeout: 60s\n}}',
             "flow wave(first: Int) {"]
    lines += [f"  fetch api /r/{{first + {k}}} -> r{k}" for k in range(wave)]
    lines.append("  return [" + ", ".join(f"r{k}.n" for k in range(wave)) + "]\n}")
    lines.append("flow one(n: Int) {\n  fetch api /r/{n} -> r\n  return r.n\n}")
    return "\n".join(lines) + "\n"


async def quarn_calls(program, calls, wave):
    return await asyncio.gather(*(program.call_async("wave", c * wave) for c in range(calls)))


async def aiohttp_calls(base, calls, wave):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0),
                                     timeout=aiohttp.ClientTimeout(total=60)) as session:
        async def get(n):
            async with session.get(f"{base}/r/{n}") as response:
                response.raise_for_status()
                return (await response.json())["n"]

        async def one_call(first):
            return list(await asyncio.gather(*(get(first + k) for k in range(wave))))

        return await asyncio.gather(*(one_call(c * wave) for c in range(calls)))


def calls_in(program, threads, seconds):
    """Completed Program.call of `one` from `threads` threads in `seconds`."""
    done = [0] * threads
    stop = time.perf_counter() + seconds

    def worker(index):
        n = 0
        while time.perf_counter() < stop:
            if program.call("one", n) != n:
                raise SystemExit("wrong result")
            n += 1
        done[index] = n

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return sum(done)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--wave", type=int, default=10)
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    expected = [[c * args.wave + k for k in range(args.wave)] for c in range(args.calls)]

    with Server("--delay-ms", str(args.delay_ms)) as server:
        program = quarn.compile(wave_program(server.base, args.wave), "bench.qn")
        clients = {
            "quarn call_async": lambda: asyncio.run(quarn_calls(program, args.calls, args.wave)),
            "aiohttp": lambda: asyncio.run(aiohttp_calls(server.base, args.calls, args.wave)),
        }
        best = {name: [float("inf"), float("inf")] for name in clients}
        for _ in range(args.repeat):
            for name, action in clients.items():  # interleaved, so noise spreads evenly
                values, wall, cpu = measure(action)
                if [list(v) for v in values] != expected:
                    raise SystemExit(f"{name} returned wrong values")
                best[name][0] = min(best[name][0], wall)
                best[name][1] = min(best[name][1], cpu)
        single = calls_in(program, 1, args.seconds)
        many = calls_in(program, args.threads, args.seconds)

    requests = args.calls * args.wave
    print(f"asyncio: {args.calls} concurrent calls x {args.wave} GETs = {requests} requests, "
          f"server delay {args.delay_ms:g} ms (best of {args.repeat})\n")
    table(["client", "wall s", "CPU s"],
          [[name, f"{wall:.3f}", f"{cpu:.3f}"] for name, (wall, cpu) in best.items()])
    print(f"\nthreads: Program.call of a one-GET flow for {args.seconds:g} s\n")
    table(["threads", "calls"], [["1", single], [str(args.threads), many]])
    q_wall, q_cpu = best["quarn call_async"]
    a_wall, a_cpu = best["aiohttp"]
    print()
    table(["goal", "ratio", "verdict"], [
        ["call_async wall <= 1.5x aiohttp", f"{q_wall / a_wall:.2f}x", verdict(q_wall <= 1.5 * a_wall)],
        ["call_async CPU <= 0.5x aiohttp", f"{q_cpu / a_cpu:.2f}x", verdict(q_cpu <= 0.5 * a_cpu)],
        [f"{args.threads} threads >= 6x one thread", f"{many / max(single, 1):.2f}x",
         verdict(many >= 6 * single)],
    ])


if __name__ == "__main__":
    main()
