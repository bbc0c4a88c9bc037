"""Front-end and analysis speed and memory: quarn.check on generated programs of 1 MB and 10 MB,
side by side with CPython's compile() on Python source of the same size, in one run.

    python3 bench/check_bench.py [--sizes 1,10] [--repeat 5] [--rounds 3] [--baseline DIR]
                                 [--clock cpu]

Every quarn measurement runs in a fresh child process, which reports the best time of --repeat
checks and the peak memory of checking: how far the peak resident size of the child rises above
its resident size just before one check, once the source text exists. --baseline DIR measures a
second build of quarn as well (one installed with `pip install --target DIR`), interleaved with
the first, so both sets of figures come from the same run on the same machine. --rounds N runs
every child N times in turn with the others and keeps its best time and highest peak: the speed
of a shared machine drifts over seconds, enough to move one child's time by a fifth. --clock cpu times
with the process's CPU time instead of the wall clock: both check and compile() run on one
thread, so on an idle machine the two agree, and on a machine busy with other work the CPU time
leaves out the waits for a core that the wall clock counts. --pieces N also checks the largest
program's text as N programs in one child, one after another: the same work, each program's data
small enough for the cache, which shows how much of the growth the cache accounts for. The goals,
printed as ratios: check time per byte at most 0.1x compile()'s at 1 MB, check time at 10 MB at
most 10.5x the time at 1 MB, and peak memory of checking 10 MB at most 20x the source.
"""
import argparse
import gc
import json
import os
import resource
import subprocess
import sys
import time

MB = 1_000_000


def quarn_unit(i):
    """One self-contained slice of a realistic program: an endpoint, a contract, two flows that
    call each other, fetches with pipelines, a fallible binding matched with retries, a budget."""
    return f"""
endpoint svc{i} {{
  base: "https://svc{i}.example.com/v1"
  auth: Bearer($TOKEN_{i})
  timeout: 5s
  retry: 2 backoff(exponential)
  cache: ttl(30s)
}}

contract Item{i} {{
  id: Int where (> 0)
  name: String where (length in 1..80)
  price: Float where (>= 0)
  tags: String[]
  owner: User{i}?
}}

type User{i} {{
  id: Int
  login: String
  email: Email?
}}

flow load_items{i}(category: String, page: Int) -> Item{i}[] budget(requests: 3) {{
  fetch svc{i} /categories/{{category}}/items params {{ page: page, size: 50 }}
    | filter(.price > 10 and .name != "")
    | sort(by: .price desc)
    | take(20)
    -> items: Item{i}[]
  return items
}}

flow summary{i}(user: Int) -> String budget(requests: 8) {{
  fetch svc{i} /users/{{user}} -> owner: Result<User{i}, NotFound>
  let first = load_items{i}("books", 1)
  let second = load_items{i}("games", 2)
  match owner {{
    Ok(u) => {{ log "owner {{u.login}} of {{user}}" }}
    Err(NotFound) => {{ log "no owner {{user}}" }}
    Err(e) => {{ log "failed: {{e}}" }}
  }}
  return "done {{user}}"
}}

fetch svc{i} /status -> status{i}: Result<Int, ServerError>
let report{i} = match status{i} {{
  Ok(code) => summary{i}(code * 2 + 1)
  Err(e) => "unavailable"
}}
log report{i}
"""


def python_unit(i):
    """A slice of ordinary Python of similar density: a class, functions, comprehensions."""
    return f'''
class Service{i}:
    """Client for service {i}."""

    def __init__(self, base="https://svc{i}.example.com/v1", token=None, timeout=5.0):
        self.base = base
        self.token = token
        self.timeout = timeout
        self.cache = {{}}

    def load_items(self, category, page=1):
        items = self.get(f"/categories/{{category}}/items", page=page, size=50)
        items = [item for item in items if item["price"] > 10 and item["name"] != ""]
        items.sort(key=lambda item: item["price"], reverse=True)
        return items[:20]

    def summary(self, user):
        try:
            owner = self.get(f"/users/{{user}}")
        except KeyError:
            return f"no owner {{user}}"
        first = self.load_items("books", 1)
        second = self.load_items("games", 2)
        print(f"owner {{owner['login']}} has {{len(first)}} items")
        return f"done {{user}}"


def report_{i}(service, status):
    if status.get("ok"):
        return service.summary(status["code"] * 2 + 1)
    return "unavailable"
'''


def generate(unit, size, pieces=1):
    """Units up to `size` characters, joined into one program, or into `pieces` programs of
    consecutive units (a list) that hold the same text between them."""
    parts, total, i = [], 0, 0
    while total < size:
        text = unit(i)
        parts.append(text)
        total += len(text)
        i += 1
    if pieces == 1:
        return "".join(parts)
    bounds = [len(parts) * k // pieces for k in range(pieces + 1)]
    return ["".join(parts[bounds[k]:bounds[k + 1]]) for k in range(pieces)]


CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}


def best_time(function, repeat, clock=time.perf_counter):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = clock()
        function()
        best = min(best, clock() - start)
    return best


GOAL_SPEED = 0.1  # check time per byte over compile() time per byte, at 1 MB
GOAL_LINEARITY = 10.5  # check time at 10 MB over check time at 1 MB
GOAL_MEMORY = 20.0  # peak memory of checking 10 MB over the source size


def status_bytes(field):
    """A size field of /proc/self/status ("VmRSS", "VmHWM") in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak_rss():
    """Resets the process's peak resident size to its current one (Linux 4.0 and later), so the
    peak measured next is that of the check, not of generating its source; returns the current
    resident size. Without the reset, the growth of ru_maxrss stands in for the peak."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return status_bytes("VmRSS")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def peak_rss():
    try:
        return status_bytes("VmHWM")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def child(size, repeat, clock, pieces):
    """Runs in a fresh process: one check for the memory peak, then the timed checks. With
    `pieces`, the same text is checked as that many programs, one after another."""
    import quarn

    sources = generate(quarn_unit, int(size * MB), pieces)
    if pieces == 1:
        sources = [sources]
    gc.collect()
    before = reset_peak_rss()
    diagnostics = sum(len(quarn.check(src)) for src in sources)
    peak = peak_rss()
    seconds = best_time(lambda: [quarn.check(src) for src in sources], repeat, CLOCKS[clock])
    json.dump({"bytes": sum(map(len, sources)), "seconds": seconds, "peak": peak - before,
               "diagnostics": diagnostics, "module": quarn.__file__}, sys.stdout)


def measure(site, size, repeat, clock, pieces=1):
    """The child's figures for the quarn importable with `site` first on the path."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--child", str(size), "--repeat", str(repeat),
                          "--clock", clock, "--pieces", str(pieces)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1,10", help="program sizes in MB, comma separated")
    parser.add_argument("--repeat", type=int, default=5, help="timed checks per child")
    parser.add_argument("--rounds", type=int, default=3,
                        help="children per build and size, run in turn; the best time counts")
    parser.add_argument("--site", default="", help="directory to import quarn from")
    parser.add_argument("--baseline", default="",
                        help="directory of a second quarn build to measure beside it")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall",
                        help="time with the wall clock or with the process's CPU time")
    parser.add_argument("--pieces", type=int, default=1,
                        help="also check the largest size's text as this many programs, one "
                             "after another: the same work, with each program's data in cache")
    parser.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.repeat, args.clock, args.pieces)
        return
    clock = CLOCKS[args.clock]
    sizes = [float(s) for s in args.sizes.split(",")]
    builds = [("quarn", args.site)] + ([("baseline", args.baseline)] if args.baseline else [])

    # compile() grows faster than linearly on huge modules, so it is only timed at the first size,
    # best of --repeat runs before the quarn children and again after them.
    py = generate(python_unit, int(sizes[0] * MB))
    compile_time = best_time(lambda: compile(py, "<bench>", "exec"), args.repeat, clock)
    for name, site in builds:
        print(f"{name}: {measure(site, 0.01, 1, args.clock)['module']}")
    print(f"clock: {args.clock}")

    # Each round runs every (size, build) child once, in the same order; a figure is the best time
    # and the highest peak over the rounds. A shared machine's speed drifts over seconds, and
    # rounds spread each figure's chances over the whole run instead of one stretch of it.
    results = {name: {} for name, _ in builds}
    split = [("pieces", sizes[-1], args.pieces)] if args.pieces > 1 else []
    for round_number in range(1, args.rounds + 1):
        growths = []
        for key, size, pieces in [(size, size, 1) for size in sizes] + split:
            for name, site in builds:
                r = measure(site, size, args.repeat, args.clock, pieces)
                best = results[name].setdefault(key, r)
                best["seconds"] = min(best["seconds"], r["seconds"])
                best["peak"] = max(best["peak"], r["peak"])
        if args.rounds > 1 and len(sizes) > 1:
            for name, _ in builds:
                r = results[name]
                growths.append(f"{name} {r[sizes[-1]]['seconds'] / r[sizes[0]]['seconds']:.2f}x")
            print(f"after round {round_number}: {sizes[-1]:g} MB over {sizes[0]:g} MB: "
                  + ", ".join(growths))
    print(f"{'build':>9} {'size':>6} {'check':>9} {'peak MB':>8} {'x source':>9}")
    for size in sizes:
        for name, _ in builds:
            r = results[name][size]
            print(f"{name:>9} {size:>5g}M {r['seconds']:>8.4f}s {r['peak'] / MB:>8.1f} "
                  f"{r['peak'] / r['bytes']:>8.1f}x   ({r['diagnostics']} diagnostics)")

    compile_time = min(compile_time,
                       best_time(lambda: compile(py, "<bench>", "exec"), args.repeat, clock))
    compile_per_byte = compile_time / len(py)
    print(f"compile() on {len(py) / MB:.1f} MB of Python: {compile_time:.4f}s "
          f"({len(py) / MB / compile_time:.1f} MB/s)")
    print(f"{'build':>9} {'size':>6} {'check':>9} {'MB/s':>7} {'vs compile':>11}")
    for size in sizes:
        for name, _ in builds:
            r = results[name][size]
            per_byte = r["seconds"] / r["bytes"] / compile_per_byte
            rate = r["bytes"] / MB / r["seconds"]
            print(f"{name:>9} {size:>5g}M {r['seconds']:>8.4f}s {rate:>7.1f} {per_byte:>10.3f}x")

    small, large = sizes[0], sizes[-1]
    print(f"goals: per byte <= {GOAL_SPEED}x compile() at {small:g} MB; "
          f"{large:g} MB <= {GOAL_LINEARITY}x the {small:g} MB time; "
          f"peak at {large:g} MB <= {GOAL_MEMORY:.0f}x the source")
    for name, _ in builds:
        r = results[name]
        speed = r[small]["seconds"] / r[small]["bytes"] / compile_per_byte
        line = f"{name:>9}: speed {speed:.3f}x ({'met' if speed <= GOAL_SPEED else 'missed'})"
        if large != small:
            growth = r[large]["seconds"] / r[small]["seconds"]
            line += f", linearity {growth:.2f}x ({'met' if growth <= GOAL_LINEARITY else 'missed'})"
        memory = r[large]["peak"] / r[large]["bytes"]
        line += f", memory {memory:.1f}x ({'met' if memory <= GOAL_MEMORY else 'missed'})"
        print(line)
    if split:
        # The same text and work as the largest program; what this saves on it is what the
        # larger program loses to data that no longer fits in the cache.
        for name, _ in builds:
            r = results[name]
            whole = r[large]["seconds"] / r[small]["seconds"]
            parts = r["pieces"]["seconds"] / r[small]["seconds"]
            print(f"{name:>9}: {large:g} MB as {args.pieces} programs: "
                  f"{r['pieces']['seconds']:.4f}s, {parts:.2f}x the {small:g} MB time "
                  f"(as one program {whole:.2f}x)")
    if args.baseline:
        for size in sizes:
            new, old = results["quarn"][size], results["baseline"][size]
            print(f"quarn / baseline at {size:g} MB: "
                  f"time {new['seconds'] / old['seconds']:.2f}x, "
                  f"peak memory {new['peak'] / max(old['peak'], 1):.2f}x")


if __name__ == "__main__":
    main()
