#!/usr/bin/env bash
# Builds and starts the program. With no serial tag plugged in (no
# /dev/ttyUSB* or /dev/ttyACM*), a simulated tag is started too and shown to
# the program as COM7, so connect, read and apply work at once. The program
# opens the browser itself and ends when its page is closed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >/dev/null
scripts/build.sh default --target pv-tag-configurator tagsim >/dev/null

exe=build/default/pv-tag-configurator
if [ -z "${ZORIVANTEL_PV_COM_DIR:-}" ] && ! ls /dev/ttyUSB* /dev/ttyACM* >/dev/null 2>&1; then
  comdir=$(mktemp -d)
  export ZORIVANTEL_PV_COM_DIR=$comdir
  # The simulated tag's applies go to a record of their own, removed at the
  # end, not into this computer's (or a site's shared) record of real tags.
  export ZORIVANTEL_PV_RECORD_DIR=${ZORIVANTEL_PV_RECORD_DIR:-$comdir/records}
  # It describes its port as a USB device would, for the line under the list.
  build/default/tools/tagsim/tagsim --com-dir "$comdir" --name COM7 --ready-file "$comdir/.ready" \
    --description "Simulated UWB tag" --manufacturer "tagsim" --serial "SIM0007" &
  sim=$!
  trap 'kill $sim 2>/dev/null; rm -rf "$comdir"' EXIT
  for _ in $(seq 100); do [ -e "$comdir/.ready" ] && break; sleep 0.05; done
  echo "No tag plugged in: a simulated tag answers as COM7."
fi
# The start URL is written here too, for a machine without a desktop browser.
export ZORIVANTEL_PV_TEST_URL_FILE=${ZORIVANTEL_PV_TEST_URL_FILE:-$(mktemp)}
"$exe" &
prog=$!
for _ in $(seq 100); do [ -s "$ZORIVANTEL_PV_TEST_URL_FILE" ] && break; sleep 0.05; done
echo "Open: $(cat "$ZORIVANTEL_PV_TEST_URL_FILE")"
wait $prog
