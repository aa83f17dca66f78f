#!/usr/bin/env bash
# Runs every benchmark binary of the bench build.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/bench/*_bench; do
  echo "== $b"
  "$b" --benchmark_min_time=0.5
done
