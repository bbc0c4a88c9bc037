#!/usr/bin/env bash
# Proves the wheel: builds and repairs it (scripts/build-wheels.sh), requires a manylinux tag
# from auditwheel, installs it into a fresh virtual environment, and runs `quarn --version`
# and the Python and command tests against it from a scratch folder that holds only copies of
# the tests and the files they read (examples, schemas, the check benchmark's generator), so
# nothing of the source tree can be imported.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/build-wheels.sh "$root/build/wheelhouse"
wheel=$(ls "$root"/build/wheelhouse/quarn-*.whl)
if ! python3 -m auditwheel show "$wheel" | tr -s ' \n' ' ' |
     grep -Eq 'platform tag: "manylinux_[0-9]+_[0-9]+_x86_64"'; then
  echo "test-wheel: auditwheel reports no manylinux tag for $wheel" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "== installing $(basename "$wheel") into a fresh virtual environment"
python3 -m venv "$scratch/venv"
venv_python=$scratch/venv/bin/python
"$venv_python" -m pip install --quiet --disable-pip-version-check "$wheel" \
  "pytest>=7" "trustme>=1.0" "hypercorn>=0.14" "mypy>=1.0" "jsonschema>=4.18" "httpx>=0.24"
mkdir -p "$scratch/copy/tests" "$scratch/copy/docs"
cp -r "$root/tests/python" "$root/tests/cli" "$root/tests/serve" "$scratch/copy/tests/"
cp -r "$root/examples" "$scratch/copy/"
cp -r "$root/docs/schemas" "$scratch/copy/docs/"
mkdir -p "$scratch/copy/bench"
cp "$root/bench/check_bench.py" "$scratch/copy/bench/"

cd "$scratch/copy"
export PATH="$scratch/venv/bin:$PATH"
module=$("$venv_python" -c 'import quarn; print(quarn.__file__)')
case "$module" in
  "$scratch/venv/"*) ;;
  *) echo "test-wheel: quarn was imported from $module, not from the wheel" >&2; exit 1 ;;
esac
[ "$(command -v quarn)" = "$scratch/venv/bin/quarn" ] ||
  { echo "test-wheel: the wheel installed no quarn command" >&2; exit 1; }
quarn --version
"$venv_python" -m pytest -q tests/python tests/cli tests/serve -p no:cacheprovider
