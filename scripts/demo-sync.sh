#!/usr/bin/env bash
# Uploads a display frame with `quillo-print sync` and shows what the sync left behind.
# Part of the demo: it starts nothing. The caller has already started the webhook stand-in and
# pointed Quillo at it in HOME/.config/quillo/network.conf; when QUILLO_DEMO_PORT and
# QUILLO_DEMO_CA are given, the two lines that do so are added there if they are missing.
#
# Usage: scripts/demo-sync.sh FRAME.png ISSUE [WIDTH HEIGHT]      (default 800 480)
# Environment:
#   HOME                  the demo's home folder (required)
#   QUILLO_EINK_WEBHOOK   webhook address, in normalised form (default: a demo plugin address)
#   QUILLO_PRINT          the quillo-print program (default: the default build's staged one)
set -uo pipefail
cd "$(dirname "$0")/.."

if (($# != 2 && $# != 4)); then
  echo "usage: $0 FRAME.png ISSUE [WIDTH HEIGHT]" >&2
  exit 2
fi
frame=$1 issue=$2 width=${3:-800} height=${4:-480}
: "${HOME:?set HOME to the demo home folder}"
export QUILLO_EINK_WEBHOOK=${QUILLO_EINK_WEBHOOK:-https://trmnl.com/api/custom_plugins/quillo-demo}
print=${QUILLO_PRINT:-$PWD/build/default/stage/bin/quillo-print}

if [[ -n ${QUILLO_DEMO_PORT:-} && -n ${QUILLO_DEMO_CA:-} ]]; then
  mkdir -p "$HOME/.config/quillo"
  rc="$HOME/.config/quillo/network.conf"
  grep -qs "^connect-to = \"trmnl.com:443:" "$rc" ||
    printf 'connect-to = "trmnl.com:443:127.0.0.1:%s"\n' "$QUILLO_DEMO_PORT" >>"$rc"
  grep -qs "^cacert = " "$rc" || printf 'cacert = "%s"\n' "$QUILLO_DEMO_CA" >>"$rc"
fi

echo "== quillo-print sync --image $frame --issue $issue --width $width --height $height"
"$print" sync --image "$frame" --issue "$issue" --width "$width" --height "$height"
status=$?

# The connection directory is named by the SHA-256 of the (normalised) webhook address.
digest=$(printf %s "$QUILLO_EINK_WEBHOOK" | sha256sum | cut -d' ' -f1)
dir="$HOME/.config/quillo/displays/$digest"
for name in last-synced.json last-attempt.json pending-sync.json; do
  if [[ -f $dir/$name ]]; then
    echo "== $name"
    cat "$dir/$name"
    echo
  fi
done
exit $status
