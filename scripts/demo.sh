#!/usr/bin/env bash
# The main job for a newcomer: builds and installs quarn, checks the example programs, then runs
# examples/shop.qn against a small local API (started here, stopped on exit) and prints what the
# program logs and returns.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .

port=8765
python3 examples/demo_api.py "$port" >/dev/null &
api=$!
trap 'kill "$api" 2>/dev/null || true' EXIT

cd /tmp && python3 - "$root/examples" "$port" <<'PY'
import pathlib, sys, time, urllib.request
import quarn

examples, port = pathlib.Path(sys.argv[1]), sys.argv[2]
print("== quarn.check on every example")
for path in sorted(examples.glob("*.qn")):
    messages = quarn.check(path.read_text())
    print(f"{path.name}: {len(messages)} diagnostic(s)")
    for message in messages:
        print(f"  - {message}")

for _ in range(50):  # wait for the demo API to listen
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/users/1", timeout=1)
        break
    except OSError:
        time.sleep(0.1)

src = (examples / "shop.qn").read_text()
print("\n== quarn.explain on shop.qn")
print(quarn.explain(src))
print("== quarn.run on shop.qn (every answer of the demo API takes 200 ms)")
start = time.perf_counter()
result = quarn.run(src)
print(f"result: {result}")
print(f"took {time.perf_counter() - start:.2f} s")
PY
