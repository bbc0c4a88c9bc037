#!/usr/bin/env bash
# The main job for a newcomer: builds and installs quarn, then checks the example programs and
# prints what quarn finds in them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
cd /tmp && python3 - "$OLDPWD/examples" <<'PY'
import pathlib, sys
import quarn

for path in sorted(pathlib.Path(sys.argv[1]).glob("*.qn")):
    src = path.read_text()
    messages = quarn.check(src)
    verdict = "valid" if quarn.is_valid(src) else "invalid"
    print(f"{path.name}: {verdict}, {len(messages)} diagnostic(s)")
    for message in messages:
        print(f"  - {message}")
    schema = quarn.json_schema(src) if quarn.is_valid(src) else None
    if schema:
        print(f"  JSON Schema of its declarations: {len(schema.splitlines())} lines")
PY
