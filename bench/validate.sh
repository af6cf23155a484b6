#!/usr/bin/env bash
# Times the two local checks of quillo-print against the usual command-line tool for the job,
# each as a whole process with repeated trials (hyperfine, no shell in between):
#   quillo-print validate ISSUE.pdf             against  pdfinfo ISSUE.pdf
#   quillo-print validate-image FRAME.png ...   against  pngcheck FRAME.png
# ISSUE.pdf is the 4-page newspaper-like sample issue (with photo boxes, about 1.5 MB) and
# FRAME.png its front page drawn by the display renderer as a TRMNL X frame.
#
#   bench/validate.sh BUILD_DIR [RUNS]
# BUILD_DIR is a configured build tree with quillo-print built. Prints one line per pair:
#   row <TAB> name <TAB> our median ms <TAB> anchor name <TAB> anchor median ms
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/validate.sh BUILD_DIR [RUNS]}
runs=${2:-30}
quillo_print=$build/stage/libexec/quillo/quillo-print
work=$build/bench/validate
mkdir -p "$work"

# The fixture writer is built here, straight from the sources it needs.
fixture=$build/bench/validate_fixture
sources=(bench/validate_fixture.cpp tools/sample_issue.cpp kit/display_renderer.cpp kit/display_model.cpp)
if [[ ! -x $fixture ]] || [[ -n $(find "${sources[@]}" tools/sample_issue.hpp kit/*.hpp -newer "$fixture") ]]; then
  # shellcheck disable=SC2046
  g++ -std=c++23 -O2 -Wall -Wextra -Wpedantic -I. "${sources[@]}" \
    $(pkg-config --cflags --libs cairo poppler-glib libpng16 libqpdf) -o "$fixture"
fi
issue=$work/issue-4-pages.pdf
frame=$work/frame-x.png
"$fixture" "$issue" "$frame" 1500000

# Both sides must accept the files, or the timing means nothing.
"$quillo_print" validate "$issue" >/dev/null
"$quillo_print" validate-image "$frame" --width 1872 --height 1404 >/dev/null
pdfinfo "$issue" >/dev/null
pngcheck -q "$frame" >/dev/null

# median_ms CSV ROW: the median of hyperfine's row ROW (1 = first command), in milliseconds.
median_ms() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.2f", $4 * 1000 }' "$1"; }

pair() {
  local name=$1 anchor=$2 ours_cmd=$3 anchor_cmd=$4
  local csv=$work/$name.csv
  hyperfine -N --style none --warmup 5 --runs "$runs" --export-csv "$csv" "$ours_cmd" "$anchor_cmd" >/dev/null
  printf 'row\t%s\t%s\t%s\t%s\n' "$name" "$(median_ms "$csv" 1)" "$anchor" "$(median_ms "$csv" 2)"
}

pair "quillo-print validate (4-page issue, $(($(stat -c %s "$issue") / 1000)) kB)" "pdfinfo" \
  "$quillo_print validate $issue" "pdfinfo $issue"
pair "quillo-print validate-image (TRMNL X frame)" "pngcheck" \
  "$quillo_print validate-image $frame --width 1872 --height 1404" "pngcheck -q $frame"
