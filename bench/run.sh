#!/usr/bin/env bash
# Benchmarks the updater under Wine against floor programs built with it, and
# what checking a signed update costs; then a 64 MiB download through the client
# library against a plain WinHTTP loop, and what resuming sends again; then what
# a probation costs the new program's start and how soon a crash is rolled
# back; prints the Markdown blocks docs/benchmark.md shows. Not part of the tests.
# Usage: bench/run.sh [ROUNDS]    (at least 9; default 9)
#   BENCH_BUILD: the win32 build folder to build and measure (default build/win32)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-9}
build=${BENCH_BUILD:-build/win32}

# openssl and osslsigncode make a throwaway key and sign the programs for the signed-release rows.
scripts/require-packages.sh $(cat scripts/build-packages.txt) openssl osslsigncode
scripts/require-wine.sh
timeout 900 cmake --preset win32 -B "$build" >/dev/null
timeout 1800 cmake --build "$build" >/dev/null
# Each round takes well under a minute; the limit only stops a hung run.
timeout $((600 + 120 * rounds)) python3 bench/bench.py "$build" "$rounds"
timeout $((300 + 60 * rounds)) python3 bench/download_bench.py "$build" "$rounds"
timeout $((300 + 60 * rounds)) python3 bench/probation_bench.py "$build" "$rounds"
