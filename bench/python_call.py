"""What one Program.call costs before any request: CPU per call of a flow that makes none, for a
one-flow program and for a 14 KB one (150 types, 61 flows), in one run.

    python3 bench/python_call.py [--calls 3000] [--before DIR]

Each build runs in a fresh Python process: it compiles both programs once, warms up with 200
calls, then reports the process CPU time (user + system) per call over --calls calls. --before
DIR adds the quarn installed in DIR (pip install --target) for a before/after comparison.
"""
import argparse
import json
import os
import subprocess
import sys

from http_support import table

CHILD = r"""
import json, sys, time
import quarn

def per_call(source, calls):
    program = quarn.compile(source)
    for _ in range(200):
        program.call("tiny", 1)
    start = time.process_time()
    for _ in range(calls):
        program.call("tiny", 1)
    return (time.process_time() - start) / calls * 1e6

tiny = "flow tiny(x: Int) -> Int {\n  return x + 1\n}\n"
parts = ['endpoint api { base: "http://127.0.0.1:9" }']
parts += [f"type T{i} {{ id: Int, name: String, tags: List<String>, score: Float }}"
          for i in range(150)]
parts += [f"flow f{i}(x: Int) -> Int {{\n  let y = x + {i}\n  return y * 2\n}}" for i in range(60)]
large = "\n".join(parts) + "\n" + tiny
calls = int(sys.argv[1])
print(json.dumps([per_call(tiny, calls), per_call(large, calls), len(large)]))
"""


def run_child(site, calls):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", CHILD, str(calls)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--before", help="a quarn installed with pip install --target")
    args = parser.parse_args()
    builds = [("quarn", None)] + ([("quarn before", args.before)] if args.before else [])
    rows = []
    for name, site in builds:
        small, large, size = run_child(site, args.calls)
        rows.append([name, f"{small:.1f}", f"{large:.1f}"])
    print(f"CPU us per Program.call of a flow that makes no request ({args.calls} calls)\n")
    table(["build", "one flow", f"{size // 1000} KB program"], rows)


if __name__ == "__main__":
    main()
