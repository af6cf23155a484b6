#!/usr/bin/env bash
# Peak memory and time of `quillo-print validate` and of `QuilloBar --render-display-stdin` (a
# TRMNL X frame, photos dithered) on small hostile PDFs (bench/pdf_bombs.cpp) and on a
# real-sized 5 MB issue, each one run under /usr/bin/time -v. The PDF is parsed by
# quillo-pdf-check, which quillo-print waits for, and drawn by quillo-render, which QuilloBar
# waits for: the peak is the larger of the two processes' (the child's, bounded at 256 MB), the
# CPU time theirs together (the child's bounded at 2 s).
#
#   bench/pdf_bombs.sh BUILD_DIR
# Prints two lines per file, "row" for validate and "render" for the frame:
#   row|render <TAB> file <TAB> bytes <TAB> exit status <TAB> wall seconds <TAB> CPU seconds <TAB> peak RSS (MB) <TAB> message
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: bench/pdf_bombs.sh BUILD_DIR}
cmake --build "$build" --target quillo-print quillo-pdf-check quillo-render QuilloBar bench_pdf_bombs >/dev/null
quillo_print=$build/stage/libexec/quillo/quillo-print
quillobar=$build/stage/bin/QuilloBar
work=$build/bench/pdf-bombs
mkdir -p "$work"
"$build/bench/pdf_bombs" "$work"

for name in catalog-array-5m catalog-array-30m kids-2m kids-10m nested-arrays-1m kids-packed-500k kids-packed-1m \
  kids-plain-200k xref-1g issue-5mb; do
  file=$work/$name.pdf
  for kind in row render; do
    status=0
    if [[ $kind == row ]]; then
      /usr/bin/time -v -o "$work/time.txt" "$quillo_print" validate "$file" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    else
      printf '{"pdf": "%s", "output": "%s", "model": "x", "photos": "dithered"}' "$file" "$work/frame.png" |
        env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -v -o "$work/time.txt" "$quillobar" --render-display-stdin \
          >"$work/out.txt" 2>"$work/err.txt" || status=$?
      rm -f "$work/frame.png"
    fi
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$work/time.txt")
    cpu=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.2f", u + s }' "$work/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")
    message=$(cat "$work/err.txt" "$work/out.txt" | head -1)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$name" "$(stat -c %s "$file")" "$status" "$wall" "$cpu" "$peak" "$message"
  done
done
