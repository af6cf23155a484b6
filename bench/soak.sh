#!/usr/bin/env bash
# Soak run (not part of CI): 1,000 check/print/sync runs of quillo-print in four concurrent
# loops against the HTTPS stand-in and a private cupsd, a new issue every 50 runs. Prints
# outcomes by message, duplicate deliveries (must be 0) and the peak memory of quillo-print.
#
#   bench/soak.sh [RUNS [LOOPS [RUNS_PER_ISSUE]]]     defaults 1000 4 50
#
# Builds in $QUILLO_BENCH_BUILD (default build/bench). Needs /usr/bin/time (Debian package
# time, listed in bench/debian-packages) and cupsd (scripts/debian-packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLO_BENCH_BUILD:-build/bench}

if [[ ! -x /usr/bin/time ]]; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends time >/dev/null
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake --preset default -B "$build" >/dev/null
fi
echo "Building quillo-print, the stand-in and the soak driver in $build" >&2
cmake --build "$build" --target quillo-print quillo-demo-service bench_soak -j2 >/dev/null
exec "$build/bench/soak" "$@"
