#!/usr/bin/env bash
# Halftone photos: the display renderer drawing the TRMNL X frame of the newspaper-like sample
# issue (3 pages, a photograph on the front page), with the photograph dithered against the
# plain threshold, each as a whole process with repeated trials (hyperfine, no shell between),
# and the peak resident memory of each (largest of three runs).
#
#   bench/photos.sh BUILD_DIR [RUNS]
# BUILD_DIR is a configured build tree; the targets bench_render_page and bench_render_frame
# are built there. Prints a report, then one line, times in milliseconds and memory in kB:
#   row <TAB> name <TAB> dithered wall median <TAB> anchor <TAB> threshold wall median
#       <TAB> dithered CPU (user + system, mean) <TAB> threshold CPU <TAB> dithered peak <TAB> threshold peak
# Needs: hyperfine, time (bench/debian-packages).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/photos.sh BUILD_DIR [RUNS]}
runs=${2:-30}
cmake --build "$build" --target bench_render_page bench_render_frame >/dev/null
render_frame=$build/bench/render_frame
work=$build/bench/photos
mkdir -p "$work"
issue=$work/issue.pdf
"$build/bench/render_page" "$issue" 0

# The two frames must differ (the photograph is found and dithered), or the timing means nothing.
"$render_frame" "$issue" "$work/threshold.png" x threshold
"$render_frame" "$issue" "$work/dithered.png" x dithered
if cmp -s "$work/threshold.png" "$work/dithered.png"; then
  echo "bench/photos.sh: the dithered frame equals the threshold frame" >&2
  exit 1
fi

csv=$work/times.csv
hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$csv" \
  "$render_frame $issue $work/dithered.png x dithered" "$render_frame $issue $work/threshold.png x threshold" >/dev/null
field() { awk -F, -v row="$1" -v col="$2" 'NR == row + 1 { printf "%.2f", $col * 1000 }' "$csv"; }
cpu() { awk -F, -v row="$1" 'NR == row + 1 { printf "%.2f", ($5 + $6) * 1000 }' "$csv"; }

peak_kb() {  # largest resident set of three runs
  local best=0 kb
  for _ in 1 2 3; do
    /usr/bin/time -f '%M' -o "$work/rss" "$render_frame" "$issue" "$work/peak.png" x "$1" >/dev/null 2>&1
    kb=$(cat "$work/rss")
    ((kb > best)) && best=$kb
  done
  echo "$best"
}
peak_dithered=$(peak_kb dithered)
peak_threshold=$(peak_kb threshold)

printf 'Front page (%s bytes, 3 pages, one photograph) to a TRMNL X frame, 1872x1404, %s runs each\n' \
  "$(stat -c %s "$issue")" "$runs"
printf '%-10s %10s %10s %10s %10s\n' photos "median ms" "mean ms" "CPU ms" "peak kB"
printf '%-10s %10s %10s %10s %10s\n' dithered "$(field 1 4)" "$(field 1 2)" "$(cpu 1)" "$peak_dithered"
printf '%-10s %10s %10s %10s %10s\n' threshold "$(field 2 4)" "$(field 2 2)" "$(cpu 2)" "$peak_threshold"
awk -v a="$(field 1 4)" -v b="$(field 2 4)" -v c="$(cpu 1)" -v d="$(cpu 2)" -v m="$peak_dithered" -v n="$peak_threshold" \
  'BEGIN { printf "dithered / threshold: %.3fx wall, %.3fx CPU, %.3fx peak memory (goal: at most 1.1x time, same memory)\n", a / b, c / d, m / n }'
printf 'row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "render, TRMNL X, photos dithered" "$(field 1 4)" "photos thresholded" \
  "$(field 2 4)" "$(cpu 1)" "$(cpu 2)" "$peak_dithered" "$peak_threshold"
