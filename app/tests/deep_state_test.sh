#!/usr/bin/env bash
# Runs the real program under Xvfb, twice, with a score named on the command
# line and state files in its data folder that each hold a value nested
# 100,000 deep (200 KB): chats.json with one chat of the score's folder,
# settings.json, recent.json and playback.json. The program must show the
# score's preview and the folder's (empty) chat list, keep the state files
# aside, and quit with 0, both times.
# Usage: deep_state_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
mkdir -p "$work/scores" "$work/home/data/Stavel Studio"
printf '\\version "2.24.0"\n{ c'"'"'4 d e f }\n' > "$work/scores/score.ly"
deep=$(printf '{"x":%s%s,"y":1}' "$(head -c 100000 /dev/zero | tr '\0' '[')" "$(head -c 100000 /dev/zero | tr '\0' ']')")
data="$work/home/data/Stavel Studio"
printf '{"chats":[{"agent":"claude","created":1,"entries":[%s],"folder":"%s","id":"0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d","title":"t","updated":2}]}\n' \
  "$deep" "$work/scores" > "$data/chats.json"
printf '%s\n' "$deep" > "$data/settings.json"
printf '[%s]\n' "$deep" > "$data/recent.json"
printf '[%s]\n' "$deep" > "$data/playback.json"

inner=$(cat <<'INNER'
set -uo pipefail
failures=0
for run in 1 2; do
  log="$OUT/stderr-$run.txt"
  finished() { grep -F '"kind":"finished"' "$log" | grep -qF "$SCORES/score.ly"; }
  listed() { grep -qF 'trace: call chat_list answered {"ok":[]}' "$log"; }
  wait_for() { for _ in $(seq 1 1200); do "$1" && return 0; kill -0 "$pid" 2>/dev/null || return 1; sleep 0.1; done; return 1; }
  (cd "$SCORES" && STAVEL_SHELL_TRACE=1 exec "$PROGRAM" score.ly > "$OUT/stdout-$run.txt" 2> "$log") &
  pid=$!
  desc="run $run: the named score's preview finishes"
  check wait_for finished
  desc="run $run: the folder's chat list comes back empty"
  check wait_for listed
  for _ in $(seq 1 100); do [ -n "$(main_window)" ] && break; sleep 0.1; done
  focus "$(main_window)"
  quit_program
  code=$?
  desc="run $run: Quit ends the process with 0"
  check test "$code" = 0
done
for name in settings.json recent.json playback.json; do
  desc="$name was kept aside whole, once"
  check test "$(grep -lF '"y":1' "$DATA/$name".unreadable-* 2>/dev/null | wc -l)" = 1
done
desc="chats.json is still there, unchanged (it is kept aside at its first save only)"
check grep -qF '"y":1' "$DATA/chats.json"
[ "$failures" -gt 0 ] && for run in 1 2; do echo "--- program's standard error, run $run"; cat "$OUT/stderr-$run.txt"; done
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores" DATA="$data"
run_under_xvfb "$inner"
