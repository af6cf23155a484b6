#!/usr/bin/env bash
# A delivery day in fast-forward (not part of CI): 288 five-minute checks with automatic
# delivery to both destinations against the HTTPS stand-in and a private cupsd, a new issue at
# one random check, once with PDF validators and once without. Prints PDF bytes received,
# bytes written to the state directory and the companion's CPU against the floor and against
# the run without validators, then "goals met" or "goals missed" (exit status 0 or 1).
#
#   bench/day.sh [CHECKS [SEED [PDF_BYTES]]]     defaults 288, random, 5000000
#
# Builds in $QUILLO_BENCH_BUILD (default build/bench). Needs cupsd (scripts/debian-packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLO_BENCH_BUILD:-build/bench}
if [[ ! -f $build/build.ninja ]]; then
  cmake --preset default -B "$build" >/dev/null
fi
echo "Building quillo-print, the stand-in and the day driver in $build" >&2
cmake --build "$build" --target quillo-print quillo-demo-service bench_day -j2 >/dev/null
exec "$build/bench/day" "$@"
