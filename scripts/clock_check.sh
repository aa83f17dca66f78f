#!/usr/bin/env bash
# Everything in src/ that measures or waits goes through the injectable time source
# (core/time_source.h), so that tests can move time instead of sleeping; only the real
# source itself reads the machine's clocks. Lists every other clock read and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if git grep -n -E '\b(steady_clock|system_clock|high_resolution_clock|MonotonicClock|Clock)::now\(' \
  -- 'src/*.cpp' 'src/*.h' ':!src/core/time_source.cpp'; then
  echo "clock read outside the time source (use a TimeSource: MonotonicNow, After, Now)" >&2
  exit 1
fi
