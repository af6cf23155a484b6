#!/usr/bin/env bash
# Times the two local checks of quillo-print against the usual command-line tool for the job,
# each as a whole process with repeated trials (hyperfine, no shell in between):
#   quillo-print validate ISSUE.pdf             against  pdfinfo ISSUE.pdf
#   quillo-print validate-image FRAME.png ...   against  pngcheck FRAME.png
# ISSUE.pdf is the 4-page newspaper-like sample issue (with photo boxes, about 1.5 MB) and
# FRAME.png its front page drawn by the display renderer as a TRMNL X frame, both written by
# bench/validate_fixture.cpp.
#
#   bench/validate.sh BUILD_DIR [RUNS]
# BUILD_DIR is a configured build tree; the targets quillo-print and bench_validate_fixture
# are built there. Prints one line per pair, times in milliseconds:
#   row <TAB> name <TAB> our wall median <TAB> anchor <TAB> anchor wall median
#       <TAB> our CPU (user + system, mean) <TAB> anchor CPU
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/validate.sh BUILD_DIR [RUNS]}
runs=${2:-30}
cmake --build "$build" --target quillo-print bench_validate_fixture >/dev/null
quillo_print=$build/stage/libexec/quillo/quillo-print
work=$build/bench/validate
mkdir -p "$work"
issue=$work/issue-4-pages.pdf
frame=$work/frame-x.png
"$build/bench/validate_fixture" "$issue" "$frame" 1500000

# Both sides must accept the files, or the timing means nothing.
"$quillo_print" validate "$issue" >/dev/null
"$quillo_print" validate-image "$frame" --width 1872 --height 1404 >/dev/null
pdfinfo "$issue" >/dev/null
pngcheck -q "$frame" >/dev/null

# field CSV ROW COLUMN: a column of hyperfine's CSV row ROW (1 = first command), in ms.
# Columns: 2 mean, 4 median, 5 user, 6 system.
field() { awk -F, -v row="$2" -v col="$3" 'NR == row + 1 { printf "%.2f", $col * 1000 }' "$1"; }
cpu() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.2f", ($5 + $6) * 1000 }' "$1"; }

pair() {
  local name=$1 anchor=$2 ours_cmd=$3 anchor_cmd=$4
  local csv=$work/times.csv
  hyperfine -N --style none --warmup 5 --runs "$runs" --export-csv "$csv" "$ours_cmd" "$anchor_cmd" >/dev/null
  printf 'row\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(field "$csv" 1 4)" "$anchor" "$(field "$csv" 2 4)" \
    "$(cpu "$csv" 1)" "$(cpu "$csv" 2)"
}

pair "quillo-print validate, 4-page issue ($(($(stat -c %s "$issue") / 1000)) kB)" "pdfinfo" \
  "$quillo_print validate $issue" "pdfinfo $issue"
pair "quillo-print validate-image, TRMNL X frame" "pngcheck" \
  "$quillo_print validate-image $frame --width 1872 --height 1404" "pngcheck -q $frame"
