#!/usr/bin/env bash
# The TC5 tick's cost on the Arm engine in each controller mode, over a realistic run: a ramped
# STEP train there and back (the error crosses zero), a jump of the commanded position the
# shaft cannot follow at once (the large-error branch), a load, and the 64-entry history ring
# long full. Per mode: the tick's median, 99th percentile and worst cycles and their share of
# its 8001-cycle period, from orvik-sim --profile, and when the worst tick returned (virtual
# seconds: start-up ends near 7 s, the run starts at 8 s); also looptime as the firmware reports it.
#   tools/bench/arm_tick_modes.sh          (build first: cmake --build --preset host)
#   tools/bench/arm_tick_modes.sh REV      the same run on the chip image of git revision REV
#                                          (built from a clean export, samd21 preset), then on
#                                          this tree's image: before and after in one run
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
sim="${ORVIK_SIM:-$root/build/host/sim/orvik-sim}"
[ -x "$sim" ] || { echo "arm_tick_modes: build orvik-sim first ($sim not found)" >&2; exit 2; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
names=(off open-loop simple position-PID velocity-PID torque precise)

table() {  # $1: the chip image to run
local image="$1" mode
printf '%-14s %8s %8s %8s %8s %8s %8s %10s %12s %10s\n' mode ticks median share p99 share worst share 'worst at' looptime
for mode in 0 1 2 3 4 5 6; do
  rm -f "$dir/flash"
  printf 'wait 8\nsend "ctrlmode %s\\r"\nwait 0.3\n' "$mode" >"$dir/set.scn"
  "$sim" --engine arm --image "$image" --flash "$dir/flash" --script "$dir/set.scn" --log none --report /dev/null >/dev/null
  out="$("$sim" --engine arm --image "$image" --flash "$dir/flash" --script "$root/tools/bench/tick_run.scenario" --log none --report /dev/null --profile "$dir/prof")"
  loop="$(printf '%s' "$out" | grep -o '[0-9]*us' | tail -1)"
  line="$(grep -A1 '^TC5 ticks' "$dir/prof" | tail -1)"
  ticks="$(grep -o '^TC5 ticks: [0-9]*' "$dir/prof" | grep -o '[0-9]*$')"
  read -r median mshare p99 pshare worst wshare < <(printf '%s\n' "$line" |
    sed -E 's/.*median ([0-9]+) \(([0-9.]+) %\), 99th percentile ([0-9]+) \(([0-9.]+) %\), worst ([0-9]+) \(([0-9.]+) %\).*/\1 \2 \3 \4 \5 \6/')
  at="$(printf '%s\n' "$line" | sed -nE 's/.*the worst returning at ([0-9.]+) s.*/\1 s/p')"
  printf '%-14s %8s %8s %7s%% %8s %7s%% %8s %9s%% %12s %10s\n' "${names[$mode]}" "$ticks" "$median" "$mshare" "$p99" "$pshare" "$worst" "$wshare" "${at:--}" "$loop"
done
}

here="$(dirname "$sim")/orvik.elf"
[ -f "$here" ] || { echo "arm_tick_modes: $here not found (cmake --build --preset host)" >&2; exit 2; }
if [ $# -ge 1 ]; then
  rev="$(git -C "$root" rev-parse --short "$1")"
  mkdir "$dir/src"
  git -C "$root" archive "$rev" | tar -x -C "$dir/src"
  (cd "$dir/src" && cmake --preset samd21 >/dev/null && cmake --build --preset samd21 --target orvik.elf >/dev/null) ||
    { echo "arm_tick_modes: building the chip image of $rev failed" >&2; exit 2; }
  echo "before: chip image of $rev"
  table "$(find "$dir/src/build/samd21" -name orvik.elf | head -1)"
  echo
  echo "after: this tree's chip image ($(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- firmware platform || echo ', with uncommitted changes'))"
fi
table "$here"
