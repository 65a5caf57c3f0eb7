#!/usr/bin/env bash
# Benchmarks the updater under Wine against floor programs built with it, and
# prints the Markdown block the README shows. Not part of the tests.
# Usage: bench/run.sh [ROUNDS]    (at least 9; default 9)
#   BENCH_BUILD: the win32 build folder to build and measure (default build/win32)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-9}
build=${BENCH_BUILD:-build/win32}

scripts/require-packages.sh $(cat scripts/build-packages.txt)
scripts/require-wine.sh
cmake --preset win32 -B "$build" >/dev/null
cmake --build "$build" >/dev/null
# Each round takes well under a minute; the limit only stops a hung run.
timeout $((600 + 120 * rounds)) python3 bench/bench.py "$build" "$rounds"
