#!/usr/bin/env bash
# The README's first session typed by hand, as a person at a terminal does it, on a fresh clone:
# clones REPO (default this tree's repository) at REV (default HEAD) into a temporary directory,
# starts `scripts/sim --flash board.flash` in a tmux window of 100 x 60, waits for "SETUP DONE!"
# in the log file scripts/sim names, then types the first session's lines (docs/first_session.scn)
# with tmux send-keys, each once the prompt before it has come, and prints what the window showed,
# scrollback included, once `testcal` has answered and Ctrl-C has ended the run.
#   tools/docs/first_session_typed.sh [REPO [REV]]
# The build runs on 8 processors at most (taskset), as this machine's builds must.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
repo="${1:-$root}"
rev="${2:-HEAD}"
command -v tmux >/dev/null || { echo "first_session_typed.sh: tmux is needed (apt-get install tmux)" >&2; exit 2; }
work="$(mktemp -d /tmp/orvik-first-session-XXXXXX)"
session="orvik-first-$$"
cleanup() { tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
git clone -q "$repo" "$work/orvik"
git -C "$work/orvik" checkout -q "$(git -C "$repo" rev-parse "$rev")"
clone="$work/orvik"
echo "clone of $(git -C "$clone" rev-parse --short HEAD) in a fresh directory; the typed session follows" >&2
# The lines to type, from the scenario the README's transcript comes from.
mapfile -t lines < <(sed -n 's/^send "\(.*\)\\r".*/\1/p' "$root/docs/first_session.scn")
[ "${#lines[@]}" -gt 0 ] || { echo "first_session_typed.sh: docs/first_session.scn types nothing" >&2; exit 2; }

tmux new-session -d -s "$session" -x 100 -y 60 \
  "cd '$clone' && taskset -c 0-7 scripts/sim --flash board.flash; echo \"[scripts/sim exited with status \$?]\"; sleep 3600"
pane() { tmux capture-pane -p -t "$session" -S -; }
wait_for() {  # TEXT SECONDS [FILE]: until TEXT is in FILE (default the window)
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if [ -n "${3:-}" ]; then grep -qF -- "$1" "$3" 2>/dev/null && return 0
    else pane | grep -qF -- "$1" && return 0; fi
    sleep 0.1
  done
  echo "first_session_typed.sh: no '$1' within $2 s; the window:" >&2; pane >&2; exit 3
}
prompts() { pane | grep -o ':>' | wc -l; }
wait_for "SETUP DONE!" 1800 "$clone/build/orvik-sim.log"   # the build, then start-up
sleep 1
for line in "${lines[@]}"; do
  before="$(prompts)"
  tmux send-keys -t "$session" -l "$line"
  tmux send-keys -t "$session" Enter
  limit=100; [ "$line" = testcal ] && limit=2400   # a turn in full steps: about a minute
  for ((i = 0; i < limit; i++)); do [ "$(prompts)" -gt "$before" ] && break; sleep 0.1; done
  [ "$(prompts)" -gt "$before" ] || { echo "first_session_typed.sh: no prompt after '$line'" >&2; pane >&2; exit 3; }
  case "$line" in move*) sleep 1 ;; esac   # the move itself takes a fraction of a second
  sleep 0.3
done
sleep 1
tmux send-keys -t "$session" C-c
wait_for "[scripts/sim exited with status" 30
pane | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
