#!/bin/sh
# Time of a whole `quillo-print download` of a ~5 MB four-page issue against the three bare
# curl requests it makes (manifest, PDF, manifest), served by the local stand-in.
# The stand-in sends no PDF validators here, so every download transfers the whole PDF.
# Usage: bench/download_overhead.sh [BUILD_DIR] ; RUNS=N sets the number of timed runs (default 15).
# Not part of the test suite: timings depend on the machine.
set -eu

build=${1:-build/default}
runs=${RUNS:-15}
service=$build/tools/quillo-demo-service
quillo=$build/stage/libexec/quillo/quillo-print
for p in "$service" "$quillo"; do
  [ -x "$p" ] || { echo "missing $p; build the targets quillo-demo-service and quillo-print first" >&2; exit 2; }
done

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

key=bench-key
mkdir -p "$tmp/svc" "$tmp/home"
printf '%s' '{"manifest":{"json":{"enabled":true,"issue":{"id":"B1","pageCount":4}}},"pdf":{"sample":{"issue":"B1","pages":4,"bytes":5000000}},"validators":false}' \
  > "$tmp/svc/control.json"
QUILLO_DEMO_TOKEN=$key "$service" --state "$tmp/svc" > /dev/null &
pid=$!
while [ ! -s "$tmp/svc/port" ]; do sleep 0.05; done
origin=https://127.0.0.1:$(cat "$tmp/svc/port")
printf 'cacert = "%s"\n' "$tmp/svc/ca.pem" > "$tmp/home/.curlrc"
mkdir -p "$tmp/home/.config/quillo"
printf 'cacert = "%s"\n' "$tmp/svc/ca.pem" > "$tmp/home/.config/quillo/network.conf"

cat > "$tmp/download.sh" <<EOS
HOME='$tmp/home' QUILLO_URL='$origin' QUILLO_PRINT_TOKEN='$key' '$quillo' download > /dev/null
EOS
cat > "$tmp/bare.sh" <<EOS
for path in /api/print/latest /api/print/latest/pdf /api/print/latest; do
  printf 'header = "Authorization: Bearer %s"\\n' '$key' |
    HOME='$tmp/home' /usr/bin/curl --fail-with-body --silent --show-error --max-time 45 --config - \\
      "$origin\$path" > /dev/null
done
EOS
download() { sh "$tmp/download.sh"; }
bare() { sh "$tmp/bare.sh"; }

# Warm up: the stand-in makes the sample once, the caches fill.
download
bare
size=$(wc -c < "$(find "$tmp/home/.config/quillo/feeds" -name B1.pdf)")

# Medians over $runs runs of a script: "wall_ms cpu_ms" (CPU = user + system of the whole
# process tree, which a busy shared machine disturbs far less than the wall clock).
medians() {
  i=0
  : > "$tmp/times"
  while [ $i -lt "$runs" ]; do
    /usr/bin/time -f '%e %U %S' -o "$tmp/one" sh "$1"
    cat "$tmp/one" >> "$tmp/times"
    i=$((i + 1))
  done
  w=$(awk '{ print $1 * 1000 }' "$tmp/times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  c=$(awk '{ print ($2 + $3) * 1000 }' "$tmp/times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$w $c"
}

# Alternate the two so that drift on a shared machine hits both alike.
d1=$(medians "$tmp/download.sh"); b1=$(medians "$tmp/bare.sh")
d2=$(medians "$tmp/download.sh"); b2=$(medians "$tmp/bare.sh")
pdf=$(find "$tmp/home/.config/quillo/feeds" -name B1.pdf)
v=$(printf "'%s' validate '%s' > /dev/null\n" "$quillo" "$pdf" > "$tmp/validate.sh"; medians "$tmp/validate.sh")
h=$(printf "'%s' help > /dev/null\n" "$quillo" > "$tmp/help.sh"; medians "$tmp/help.sh")
echo "$d1 $d2 $b1 $b2 $v $h" | awk -v size="$size" -v runs="$runs" -v load="$(cut -d' ' -f1 /proc/loadavg)" '{
  dw = ($1 + $3) / 2; dc = ($2 + $4) / 2; bw = ($5 + $7) / 2; bc = ($6 + $8) / 2
  printf "issue PDF: %d bytes, 4 pages; medians of 2 x %d runs; load average %s\n", size, runs, load
  printf "                          wall ms   CPU ms\n"
  printf "quillo-print download   %8.1f %8.1f\n", dw, dc
  printf "three bare curl calls   %8.1f %8.1f\n", bw, bc
  printf "quillo-print validate   %8.1f %8.1f   (start-up + PDF check of the same file)\n", $9, $10
  printf "quillo-print help       %8.1f %8.1f   (start-up alone)\n", $11, $12
  printf "ratio wall %.3f (overhead %.1f%%), CPU %.3f (overhead %.1f%%); goal < 20%%\n", dw / bw, (dw / bw - 1) * 100, dc / bc, (dc / bc - 1) * 100
}'
