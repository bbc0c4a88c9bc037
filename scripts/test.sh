#!/usr/bin/env bash
# Runs every test: checks the C++ layout, builds and installs the extension, runs the C++ unit tests in a normal and
# in a sanitized (AddressSanitizer + UndefinedBehaviorSanitizer) build, then the Python tests,
# then the same Python tests against the manylinux wheel in a fresh environment.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

echo "== C++ sources are in the layout .clang-format describes"
bash scripts/check-format.sh

echo "== building and installing the quarn module"
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation "$root"

echo "== the repository's own programs are in the canonical layout"
quarn_command="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))')/quarn"
[ -x "$quarn_command" ] || quarn_command=$(command -v quarn)
# examples/typos.qn has syntax errors on purpose (it shows what `quarn check` reports).
find . -name '*.qn' -not -path './build/*' -not -path './examples/typos.qn' -print0 | sort -z |
  xargs -0 --no-run-if-empty "$quarn_command" fmt --check

echo "== C++ unit tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON \
      -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Python tests and the quarn command (served programs included)"
# Run from outside the checkout so `import quarn` finds the installed module.
cd /tmp && python3 -m pytest -q "$root/tests/python" "$root/tests/cli" "$root/tests/serve" \
  "$root/tests/lsp" "$root/tests/editors" -p no:cacheprovider

echo "== the wheel: built, repaired, installed into a fresh environment and tested there"
bash "$root/scripts/test-wheel.sh"
