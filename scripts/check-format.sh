#!/usr/bin/env bash
# Checks that every C++ file the repository tracks is laid out as the root .clang-format says.
# With --fix, rewrites the files instead. The version is pinned: layouts differ between releases.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-16
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
if ! "$formatter" --dry-run --Werror "${files[@]}" 2>/tmp/quarn-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/quarn-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  rm -f /tmp/quarn-format.$$
  echo "run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/quarn-format.$$
echo "format: ${#files[@]} C++ files formatted"
