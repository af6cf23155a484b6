#!/usr/bin/env bash
# What QuilloBar costs at rest: how often it wakes, as the voluntary context switches of all its
# threads (/proc/PID/task/*/status) over SECONDS of rest, given per minute. Measured once without
# a status area and once with a StatusNotifierItem host on the session bus (the stand-in watcher
# of bench/tray_anchor.cpp), each time beside the anchor, a bare Qt tray application
# (bench/tray_anchor.cpp) under the same conditions.
#
#   bench/idle_wakeups.sh [SECONDS]       default 60
#
# Both run on Xvfb through Qt's X11 platform (Qt's D-Bus tray needs a platform theme that the
# offscreen platform lacks), on a private session bus, in a fresh home folder whose settings say
# the build is authorized and the welcome was shown, so that no window is open; no keyring
# holds a key, so no check runs. Measuring starts 40 seconds after the launch (Qt's thread pool lets
# its idle threads go after 30 seconds). Builds in
# $QUILLO_BENCH_BUILD (default build/bench); needs xvfb (scripts/debian-packages).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 10 ]] || { echo "bench/idle_wakeups.sh: SECONDS must be 10 or more" >&2; exit 2; }
build=${QUILLO_BENCH_BUILD:-build/bench}
[[ -f $build/build.ninja ]] || cmake --preset default -B "$build" >/dev/null
echo "== building QuilloBar and the anchor in $build" >&2
cmake --build "$build" -j2 --target QuilloBar bench_tray_anchor >/dev/null
bar="$PWD/$build/stage/bin/QuilloBar"
anchor="$PWD/$build/bench/tray_anchor"

home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

mkdir -p "$home/.config/Quillo" "$home/run"
chmod 700 "$home/run"
fingerprint=$(cat "$bar" "$(dirname "$bar")/../share/quillo/bundle-manifest" | sha256sum | cut -d' ' -f1)
printf '[General]\ndidShowWelcome=true\nauthorizedBuild=%s\nauthorizedOrigin=https://quillo.news\n' "$fingerprint" \
  >"$home/.config/Quillo/QuilloBar.ini"

number=$((300 + RANDOM % 400))
Xvfb ":$number" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S /tmp/.X11-unix/X$number ]] && break; sleep 0.1; done

env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY=":$number" LANG=C.UTF-8 \
  QT_QPA_PLATFORM=xcb CUPS_SERVER="$home/run/no-cups.sock" bar="$bar" anchor="$anchor" seconds="$seconds" \
  dbus-run-session -- bash -c '
    # Samples every thread of a process once a second and adds up how far the count of each
    # moved while it was seen: threads that end during the window keep what they did.
    count() {
      local pid=$1 end=$((SECONDS + seconds)) f tid n total=0
      declare -A first last
      while ((SECONDS < end)); do
        for f in /proc/$pid/task/*/status; do
          tid=${f#/proc/$pid/task/}; tid=${tid%/status}
          n=$(awk "/^voluntary_ctxt_switches/ {print \$2}" "$f" 2>/dev/null || true)
          [[ -n $n ]] || continue
          [[ -n ${first[$tid]:-} ]] || first[$tid]=$n
          last[$tid]=$n
        done
        sleep 1
      done
      for tid in "${!last[@]}"; do total=$((total + ${last[$tid]} - ${first[$tid]})); done
      echo "$total"
    }
    for host in none sni; do
      watcher=""
      if [[ $host == sni ]]; then "$anchor" --watcher 2>/dev/null & watcher=$!; sleep 1; fi
      "$bar" >/dev/null 2>&1 & app=$!
      "$anchor" >/dev/null 2>&1 & bare=$!
      sleep 40
      count $app >"$HOME/app.count" & counting=$!
      count $bare >"$HOME/bare.count"
      wait $counting
      a=$(cat "$HOME/app.count"); b=$(cat "$HOME/bare.count")
      label="no status area"; [[ $host == sni ]] && label="StatusNotifierItem host"
      printf "%-24s %-11s %8.1f wakeups/min\n" "$label" QuilloBar "$(awk "BEGIN { print $a * 60 / $seconds }")"
      printf "%-24s %-11s %8.1f wakeups/min\n" "$label" tray_anchor "$(awk "BEGIN { print $b * 60 / $seconds }")"
      kill $app $bare $watcher 2>/dev/null || true
      wait $app $bare $watcher 2>/dev/null || true
    done
  '
