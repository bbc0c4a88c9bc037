#!/usr/bin/env bash
# Builds the libFuzzer target with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs it for the given number of seconds (default 300) on the seed corpus in fuzz/seeds.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_SANITIZE=ON -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/fuzz --target quarn_fuzz -j "$(nproc)"
# The corpus grows in fuzz/corpus-run (not committed); findings land in fuzz/artifacts.
mkdir -p fuzz/corpus-run fuzz/artifacts
./build/fuzz/quarn_fuzz fuzz/corpus-run fuzz/seeds -max_total_time="$seconds" -max_len=4096 \
  -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=fuzz/artifacts/
