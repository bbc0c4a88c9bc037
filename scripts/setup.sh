#!/usr/bin/env bash
# Installs what building and testing quarn needs, skipping whatever is already there: Debian
# packages (compiler, RapidJSON, libcurl, GoogleTest, clang for the fuzz target, Graphviz for
# the plan graphs the command tests draw) and Python packages (the build backend, pytest). Safe
# to run any number of times.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config rapidjson-dev libcurl4-openssl-dev libgtest-dev
          clang libclang-rt-14-dev graphviz)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The build backend, the test runner, what the tests' own servers need (a private CA for HTTPS:
# trustme; an HTTP/2 server: hypercorn), mypy, which checks the installed type stubs, jsonschema,
# which checks the command's JSON outputs against docs/schemas, a language client that drives
# `quarn lsp` (pytest-lsp) and a TextMate engine for the editor grammar (textmate-grammar-python:
# the engine editors use is an npm package, and npm is not reachable from every build machine).
python3 - <<'PY' || python3 -m pip install --quiet --disable-pip-version-check \
    "scikit-build-core>=0.10" "pytest>=7" "trustme>=1.0" "hypercorn>=0.14" "mypy>=1.0" \
    "jsonschema>=4.18" "pytest-lsp>=1.0" "textmate-grammar-python>=0.6"
import importlib.util, sys
modules = ("scikit_build_core", "pytest", "trustme", "hypercorn", "mypy", "jsonschema",
           "referencing", "pytest_lsp", "textmate_grammar")
sys.exit(0 if all(importlib.util.find_spec(m) for m in modules) else 1)
PY
