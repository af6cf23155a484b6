#!/usr/bin/env bash
# Halftone photos: the display renderer with pictures dithered against the plain threshold, and
# against pdftocairo + ImageMagick's Floyd-Steinberg dithering of the whole page, in one
# hyperfine run per page and frame size (whole processes, repeated trials), with the peak
# resident memory of each (largest of three runs). The pages (bench/render_page.cpp):
#   vector   250,000 strokes, no pictures       text    dense body text, no pictures
#   photos   a front page with five photographs, cropped, turned and with text over one
#   harbour  the newspaper-like sample issue: its front page's photograph cropped by its frame
#   issue    the same issue brought to 3 MB by noise pictures on every page
#   texture  a front page printed over a page-sized paper texture
#   bleed    a full-bleed photograph under a white headline and white text
#   chart    24,000 paths: grey and coloured line series, tinted bars
#   scan     one grey scan of a printed page
#   map      24,000 small paths among three photographs
# With tesseract installed, the scan and texture pages are also read by OCR: the words found
# on each frame (halftone, thresholded, pdftocairo + ImageMagick), at the TRMNL X size.
#
#   bench/photos.sh BUILD_DIR [RUNS]        (frame sizes: $PHOTOS_MODELS, default "og x")
# BUILD_DIR is a configured build tree; the targets bench_render_page and bench_render_frame
# are built there. Prints a report, then per page and size two lines, times in milliseconds and
# memory in kB:
#   row <TAB> name <TAB> dithered wall median <TAB> anchor <TAB> anchor wall median
#       <TAB> dithered CPU (user + system, mean) <TAB> anchor CPU <TAB> dithered peak <TAB> anchor peak
# with the thresholded render and then the pdftocairo + ImageMagick pipeline as the anchor.
# Goals: dithered at most 1.2x the thresholded time on every page, 1.1x on the ordinary front
# page (harbour) and the page of plain text, peak memory at most 1.2x. Needs: hyperfine,
# imagemagick, poppler-utils, time; tesseract-ocr for the OCR lines.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/photos.sh BUILD_DIR [RUNS]}
runs=${2:-30}
models=${PHOTOS_MODELS:-og x}
cmake --build "$build" --target bench_render_page bench_render_frame >/dev/null
render_frame=$PWD/$build/bench/render_frame
work=$PWD/$build/bench/photos
mkdir -p "$work"

peak_kb() {  # largest resident set of three runs of a shell command (its largest process)
  local best=0 kb
  for _ in 1 2 3; do
    /usr/bin/time -f '%M' -o "$work/rss" bash -c "$1" >/dev/null 2>&1
    kb=$(cat "$work/rss")
    ((kb > best)) && best=$kb
  done
  echo "$best"
}

pages=${PHOTOS_PAGES:-vector text photos harbour issue texture bleed chart scan map}
for page in $pages; do
  pdf=$work/$page.pdf
  case $page in
    harbour) "$build/bench/render_page" "$pdf" 0 issue ;;
    issue) "$build/bench/render_page" "$pdf" 3000000 issue ;;
    *) "$build/bench/render_page" "$pdf" 0 "$page" ;;
  esac
  for model in $models; do
    case $model in
      og) width=800 height=480 ;;
      x) width=1872 height=1404 ;;
      *) echo "bench/photos.sh: unknown model $model" >&2; exit 2 ;;
    esac
    # The page's height fills the frame's height, as in the renderer.
    dpi=$(awk -v h="$height" 'BEGIN { printf "%.10f", 72 * h / 792 }')
    out=$work/$page-$model
    dithered="$render_frame $pdf $out.dithered.png $model dithered"
    threshold="$render_frame $pdf $out.threshold.png $model threshold"
    pipeline="pdftocairo -gray -png -r $dpi -singlefile -f 1 -l 1 $pdf $out.cairo && /usr/bin/convert $out.cairo.png -background white -gravity center -extent ${width}x${height} -dither FloydSteinberg -monochrome $out.fs.png"

    $dithered && $threshold
    # Pages with pictures must give a different frame, or the timing means nothing.
    # (A scan is thresholded at its own level, which may give the thresholded frame.)
    if [[ $page != vector && $page != text && $page != scan ]] && cmp -s "$out.dithered.png" "$out.threshold.png"; then
      echo "bench/photos.sh: the dithered frame of $page equals the threshold frame" >&2
      exit 1
    fi
    n=$runs
    [[ $page == vector && $n -gt 10 ]] && n=10
    csv=$work/$page-$model.csv
    hyperfine --style none --warmup 2 --runs "$n" --export-csv "$csv" "$dithered" "$threshold" "$pipeline" >/dev/null
    field() { awk -F, -v row="$1" 'NR == row + 1 { printf "%.2f", $4 * 1000 }' "$csv"; }
    cpu() { awk -F, -v row="$1" 'NR == row + 1 { printf "%.2f", ($5 + $6) * 1000 }' "$csv"; }
    peak_d=$(peak_kb "$dithered")
    peak_t=$(peak_kb "$threshold")
    peak_p=$(peak_kb "pdftocairo -gray -png -r $dpi -singlefile -f 1 -l 1 $pdf $out.cairo")
    peak_c=$(peak_kb "/usr/bin/convert $out.cairo.png -background white -gravity center -extent ${width}x${height} -dither FloydSteinberg -monochrome $out.fs.png")
    ((peak_c > peak_p)) && peak_p=$peak_c

    printf '%s page (%s bytes) to a %sx%s frame, %s runs each\n' "$page" "$(stat -c %s "$pdf")" "$width" "$height" "$n"
    printf '  %-22s %10s %10s %10s\n' "" "median ms" "CPU ms" "peak kB"
    printf '  %-22s %10s %10s %10s\n' dithered "$(field 1)" "$(cpu 1)" "$peak_d"
    printf '  %-22s %10s %10s %10s\n' threshold "$(field 2)" "$(cpu 2)" "$peak_t"
    printf '  %-22s %10s %10s %10s\n' "pdftocairo + IM (FS)" "$(field 3)" "$(cpu 3)" "$peak_p"
    awk -v a="$(field 1)" -v b="$(field 2)" -v c="$(cpu 1)" -v d="$(cpu 2)" -v m="$peak_d" -v n="$peak_t" \
      'BEGIN { printf "  dithered / threshold: %.3fx wall, %.3fx CPU, %.3fx peak memory\n", a / b, c / d, m / n }'
    printf 'row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "render $page page, $model, halftone" "$(field 1)" "thresholded" \
      "$(field 2)" "$(cpu 1)" "$(cpu 2)" "$peak_d" "$peak_t"
    printf 'row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "render $page page, $model, halftone" "$(field 1)" \
      "pdftocairo + ImageMagick FS" "$(field 3)" "$(cpu 1)" "$(cpu 3)" "$peak_d" "$peak_p"
    if [[ ($page == scan || $page == texture) && $model == x ]] && command -v tesseract >/dev/null; then
      words() { tesseract "$1" - 2>/dev/null | wc -w; }
      printf '  OCR words: halftone %s, thresholded %s, pdftocairo + IM (FS) %s\n' "$(words "$out.dithered.png")" \
        "$(words "$out.threshold.png")" "$(words "$out.fs.png")"
    fi
  done
done
