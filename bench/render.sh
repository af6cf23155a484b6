#!/usr/bin/env bash
# Display frame rendering, whole process: QuilloBar --render-display-stdin against the
# pdftoppm + ImageMagick pipeline that gives the same kind of frame, and against bare pdftoppm
# rasterising the page at the same scale. Prints mean wall time, CPU time and peak memory, then
# QuilloBar against bare pdftoppm once more with the runs alternated ("alternated" lines: median
# wall ms, mean CPU ms).
# Usage: bench/render.sh [build-dir] [model]   (defaults: build/default, x)
# Needs: hyperfine, imagemagick, time (bench/debian-packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
model=${2:-x}
case $model in
  og) width=800 height=480 ;;
  x) width=1872 height=1404 ;;
  *) echo "model must be og or x" >&2; exit 2 ;;
esac
quillobar=$PWD/$build/stage/bin/QuilloBar
page_tool=$PWD/$build/bench/render_page
render_frame=$PWD/$build/bench/render_frame
for tool in "$quillobar" "$page_tool" "$render_frame" /usr/bin/hyperfine /usr/bin/convert /usr/bin/pdftoppm /usr/bin/time; do
  [[ -x $tool ]] || { echo "missing $tool (build the QuilloBar, bench_render_page and bench_render_frame targets; install bench/debian-packages)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$page_tool" "$work/issue.pdf"
printf '{"pdf":"%s","output":"%s","model":"%s"}' "$work/issue.pdf" "$work/quillo.png" "$model" >"$work/request.json"
# The frame's scale: the page height fills the frame height.
dpi=$(awk -v h="$height" 'BEGIN { printf "%.10f", 72 * h / 792 }')

quillo="$quillobar --render-display-stdin < $work/request.json > /dev/null"
pipeline="pdftoppm -gray -r $dpi -singlefile -f 1 -l 1 $work/issue.pdf $work/pipe && /usr/bin/convert $work/pipe.pgm -background white -gravity center -extent ${width}x${height} -threshold 66.5% -type bilevel $work/pipe.png"
# The same renderer without QuilloBar's process start, and QuilloBar's start alone (an empty
# request fails right after the libraries are loaded).
renderer="$render_frame $work/issue.pdf $work/renderer.png $model"
startup="$quillobar --render-display-stdin < /dev/null 2> /dev/null || true"
bare="pdftoppm -gray -r $dpi -singlefile -f 1 -l 1 $work/issue.pdf $work/bare"

hyperfine --style none --warmup 3 --min-runs 10 --export-json "$work/times.json" \
  -n quillobar "$quillo" -n pipeline "$pipeline" -n pdftoppm "$bare" -n renderer "$renderer" -n startup "$startup" >/dev/null

peak_kb() {  # largest resident set of any single process of the command
  /usr/bin/time -f '%M' -o "$work/rss" bash -c "$1" >/dev/null 2>&1
  cat "$work/rss"
}
peak_pipeline=$(( $(peak_kb "pdftoppm -gray -r $dpi -singlefile -f 1 -l 1 $work/issue.pdf $work/pipe") ))
peak_convert=$(peak_kb "/usr/bin/convert $work/pipe.pgm -background white -gravity center -extent ${width}x${height} -threshold 66.5% -type bilevel $work/pipe.png")
(( peak_convert > peak_pipeline )) && peak_pipeline=$peak_convert

printf 'Front page (%s bytes, 3 pages) to a %s frame, %sx%s\n' "$(stat -c %s "$work/issue.pdf")" "$model" "$width" "$height"
python3 - "$work/times.json" "$(peak_kb "$quillo")" "$peak_pipeline" "$(peak_kb "$bare")" "$(peak_kb "$renderer")" \
  "$(peak_kb "$startup")" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
peaks = dict(zip(("quillobar", "pipeline", "pdftoppm", "renderer", "startup"), map(int, sys.argv[2:7])))
ours = runs["quillobar"]["mean"]
print(f"{'command':<12}{'mean ms':>10}{'± ms':>8}{'user ms':>9}{'sys ms':>8}{'peak MB':>9}{'vs quillobar':>14}")
for name in ("quillobar", "pipeline", "pdftoppm", "renderer", "startup"):
    r = runs[name]
    print(f"{name:<12}{r['mean']*1000:>10.1f}{r['stddev']*1000:>8.1f}{r['user']*1000:>9.1f}{r['system']*1000:>8.1f}"
          f"{peaks[name]/1024:>9.1f}{r['mean']/ours:>13.2f}x")
cpu = lambda name: runs[name]["user"] + runs[name]["system"]
print(f"pipeline / quillobar: {runs['pipeline']['mean']/ours:.2f}x wall, {cpu('pipeline')/cpu('quillobar'):.2f}x CPU;"
      f" quillobar / pdftoppm: {ours/runs['pdftoppm']['mean']:.2f}x wall, {cpu('quillobar')/cpu('pdftoppm'):.2f}x CPU;"
      f" renderer / pdftoppm: {runs['renderer']['mean']/runs['pdftoppm']['mean']:.2f}x wall, {cpu('renderer')/cpu('pdftoppm'):.2f}x CPU")
PY
# The goal's pair once more, alternated run by run (the order flips each round) so that a shared
# machine's drift, which hyperfine's consecutive blocks above give to one side, hits both alike:
# medians of wall time, means of CPU time (user + system of the child), 20 rounds.
python3 - "$quillobar" "$work/request.json" "$work/issue.pdf" "$dpi" "$work/bare" <<'PY'
import resource, statistics, subprocess, sys, time
quillobar, request, pdf, dpi, out = sys.argv[1:6]
sides = {"quillobar": ([quillobar, "--render-display-stdin"], request),
         "pdftoppm": (["pdftoppm", "-gray", "-r", dpi, "-singlefile", "-f", "1", "-l", "1", pdf, out], "/dev/null")}
def once(name):
    argv, stdin = sides[name]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(stdin) as source:
        subprocess.run(argv, stdin=source, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall * 1000, (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000
times = {name: [] for name in sides}
for round in range(23):
    order = list(sides) if round % 2 == 0 else list(reversed(sides))
    for name in order:
        measured = once(name)
        if round >= 3:  # three rounds of warm-up
            times[name].append(measured)
wall = {name: statistics.median(t[0] for t in runs) for name, runs in times.items()}
cpu = {name: statistics.fmean(t[1] for t in runs) for name, runs in times.items()}
for name in sides:
    print(f"alternated {name:<10}{wall[name]:>8.1f}{cpu[name]:>8.1f}")
print(f"alternated quillobar / pdftoppm: {wall['quillobar'] / wall['pdftoppm']:.2f}x wall (median),"
      f" {cpu['quillobar'] / cpu['pdftoppm']:.2f}x CPU (mean)")
PY
/usr/bin/file -b "$work/quillo.png"
