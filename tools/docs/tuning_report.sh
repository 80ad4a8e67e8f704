#!/usr/bin/env bash
# orvik-tune's report for the default board: the virtual board (Arm engine, 12 V, a fresh flash)
# on a pseudo-terminal at three times real time, the precise mode's gains searched from the
# defaults, the report written to docs/tuning_report.txt and .png. Build first:
#   cmake --preset host && cmake --build --preset host
# The search runs against the board's clock through a real serial line, so two runs can differ
# in the trials' last digits and, where two trials are close, in the gains they end on.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$tmp"' EXIT
"$root/build/host/sim/orvik-sim" --engine arm --usb pty --speed 3 --log none \
  </dev/null 2>"$tmp/err" &
sim=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*USB serial port on \(.*\)$/\1/p' "$tmp/err" | head -1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "tuning_report.sh: orvik-sim announced no port: $(cat "$tmp/err")" >&2; exit 1; }
/usr/bin/python3 "$root/tools/orvik-tune" --port "$port" --mode precise --budget 12 --angles 10 \
  --report "$root/docs/tuning_report"
