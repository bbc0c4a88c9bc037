"""Large bodies: a 50 MB JSON array of records served locally, fetched, then filtered, sorted,
mapped and cut to ten, by one quarn pipeline and by the same list operations in Python on the
same bytes (read with json.loads, and with orjson), in one run.

    python3 bench/http_large_body.py [--mb 50] [--repeat 3] [--before DIR]

The server is bench/http_server.py in its own process. Every variant runs in a fresh Python
process, which reports the wall and CPU time of fetch + parse + operations and its peak
resident set (ru_maxrss, which includes the interpreter itself; the table also gives the
growth over the process's size just before the variant started). Median of --repeat for times,
the largest peak seen. --before DIR adds the quarn installed in DIR (pip install --target) as
one more variant, for a before/after comparison in the same run. Goals: quarn's client CPU at
most 0.4x that of orjson + Python, and a peak resident set at most 2x the body size (stretch
goal 1.2x).
"""
import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from http_support import HERE, Server, cpu_seconds, require_peers, table, verdict

THRESHOLD = 500
KEEP = 10
CATEGORIES = ["books", "games", "garden", "kitchen", "music", "office", "sports", "toys"]
TAGS = ["new", "sale", "eco", "gift", "limited", "bundle", "refurbished", "bestseller"]


def write_body(path, megabytes):
    """A JSON array of product records of about `megabytes` MB, the same for every seed run."""
    rng = random.Random(5)
    target = megabytes * 1_000_000
    size = 1
    with open(path, "w") as out:
        out.write("[")
        i = 0
        while size < target:
            record = {
                "id": i + 1,
                "name": f"Product {i + 1:07d} {rng.choice(CATEGORIES)} edition",
                "category": rng.choice(CATEGORIES),
                "price": round(rng.uniform(0.5, 1000.0), 2),
                "in_stock": rng.random() < 0.8,
                "rating": rng.randint(1, 5),
                "tags": rng.sample(TAGS, rng.randint(0, 3)),
                "description": "A sturdy, well made item that ships in two days.",
            }
            text = ("," if i else "") + json.dumps(record, separators=(",", ":"))
            out.write(text)
            size += len(text)
            i += 1
        out.write("]")
    return os.path.getsize(path), i


def quarn_program(base):
    return (f'endpoint api {{\n  base: "{base}"\n  timeout: 120s\n}}\n'
            f"fetch api /big\n"
            f"  | filter(.price > {THRESHOLD} and .in_stock)\n"
            f"  | sort(by: .price desc)\n"
            f"  | map(.id)\n"
            f"  | limit({KEEP})\n"
            f"  -> top\n"
            f"return top\n")


def python_ops(records):
    kept = [r for r in records if r["price"] > THRESHOLD and r["in_stock"]]
    kept.sort(key=lambda r: r["price"], reverse=True)
    return [r["id"] for r in kept][:KEEP]


def worker(variant, base):
    """One variant in this (fresh) process; prints its figures as one JSON line."""
    import urllib.request
    if variant in ("quarn", "before"):
        import quarn
        src = quarn_program(base)
        quarn.check(src)  # the extension is loaded and warm before the clock starts

        def action():
            return json.loads(quarn.run(src))
    else:
        loads = json.loads
        if variant == "orjson":
            import orjson
            loads = orjson.loads

        def action():
            with urllib.request.urlopen(base + "/big") as answer:
                body = answer.read()
            return python_ops(loads(body))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    top = action()
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"top": top, "wall": wall, "cpu": cpu, "peak_kb": peak,
                      "before_kb": before}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--base", help=argparse.SUPPRESS)
    parser.add_argument("--before", metavar="DIR",
                        help="also run the quarn installed in DIR (pip install --target DIR)")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.base)
        return
    require_peers(["quarn", "orjson"])

    variants = {"quarn": "quarn pipeline", "json": "urllib + json.loads + Python",
                "orjson": "urllib + orjson.loads + Python"}
    environments = {name: None for name in variants}
    if args.before:
        variants["before"] = "quarn pipeline, before"
        environments["before"] = dict(os.environ, PYTHONPATH=os.path.abspath(args.before))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.json")
        body_bytes, records = write_body(path, args.mb)
        # This process stays small: a child's ru_maxrss starts from its parent's peak at fork.
        expected = None
        with Server("--big", path) as server:
            results = {name: [] for name in variants}
            for _ in range(args.repeat):
                for name in variants:
                    out = subprocess.run(
                        [sys.executable, os.path.join(HERE, "http_large_body.py"),
                         "--worker", name, "--base", server.base],
                        capture_output=True, text=True, env=environments[name])
                    if out.returncode != 0:
                        raise SystemExit(f"{name} failed:\n{out.stderr}")
                    figures = json.loads(out.stdout.strip().splitlines()[-1])
                    expected = expected or figures["top"]
                    if figures["top"] != expected or len(expected) != KEEP:
                        raise SystemExit(f"{name} returned {figures['top']}, expected {expected}")
                    results[name].append(figures)

    mb = body_bytes / 1e6
    best = {name: {"wall": statistics.median(r["wall"] for r in runs),
                   "cpu": statistics.median(r["cpu"] for r in runs),
                   "peak": max(r["peak_kb"] for r in runs) * 1024,
                   "growth": max(r["peak_kb"] - r["before_kb"] for r in runs) * 1024}
            for name, runs in results.items()}
    print(f"large body: {mb:.1f} MB JSON array of {records:,} records, filter | sort | map | "
          f"limit({KEEP}) (median of {args.repeat}; peak RSS: largest seen)\n")
    table(["variant", "wall s", "CPU s", "MB/s", "peak RSS MB", "x body", "growth MB"],
          [[variants[name], f"{b['wall']:.3f}", f"{b['cpu']:.3f}", f"{mb / b['wall']:.0f}",
            f"{b['peak'] / 1e6:.0f}", f"{b['peak'] / body_bytes:.2f}",
            f"{b['growth'] / 1e6:.0f}"] for name, b in best.items()])
    print()
    rows = []
    for name in [n for n in ("before", "quarn") if n in best]:
        q, o = best[name], best["orjson"]
        label = "quarn" if name == "quarn" else "quarn before"
        rows += [
            [f"{label} CPU <= 0.4x orjson + Python", f"{q['cpu'] / o['cpu']:.2f}x CPU",
             verdict(q["cpu"] <= 0.4 * o["cpu"])],
            [f"{label} peak RSS <= 2x body (stretch 1.2x)", f"{q['peak'] / body_bytes:.2f}x",
             verdict(q["peak"] <= 2 * body_bytes)],
        ]
    table(["goal", "ratio", "verdict"], rows)


if __name__ == "__main__":
    main()
