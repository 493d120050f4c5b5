#!/usr/bin/env bash
# Runs the real program under Xvfb with a window manager: the page can go
# away, its unsaved text cannot. A right-click on the preview offers no
# Reload (WebKit's menu would, and a reload dropped every unsaved edit); a
# web process killed from outside, then one that crashes by itself, brings
# the page back with its folder, its file and its unsaved text, and Quit ->
# Save writes that text.
# Usage: page_restore_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
mkdir -p "$work/scores"
printf '\\version "2.24.0"\n{ c4 d e f }\n' > "$work/scores/a.ly"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
alive() { kill -0 "$pid" 2>/dev/null; }
focus_main() { focus "$(main_window)"; }
# The program's web processes: its descendants only, as other tests run their own.
descendants() {
  local p children
  for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done
}
web_process() {
  local p
  for p in $(descendants "$pid"); do
    # By its name, not its command line: WebKit's bubblewrap names it there too.
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = WebKitWebProces ] && { echo "$p"; return; }
  done
}
subscribed() { count 'trace: call subscribe answered'; }
# The page reports the text it holds for a.ly (typing, and putting it back after a reload).
reported() { grep -F 'trace: call edited with' "$log" | grep -F "$SCORES/a.ly" | grep -cF 'g4 a4 b4'; }
reported_at_least() { [ "$(reported)" -ge "$1" ]; }

start_on_score "$SCORES/a.ly"
desc="the score opens and is engraved"
check wait_count '"kind":"finished"' 1 90
until_true 30 test -n "$(main_window)"
focus_main
sleep 1
# The editor has the focus once the file is shown: type at the end of the music.
xdotool key ctrl+End
xdotool type --delay 60 ' g4 a4 b4'
desc="the typed notes reach the native side as unsaved text"
check until_true 30 reported_at_least 1
desc="the title shows the unsaved mark"
check until_true 20 test -n "$(xdotool search --onlyvisible --name '^• ' 2>/dev/null | head -1)"

# A right-click on the preview's empty part, then R: WebKit's menu took it as Reload.
wid=$(main_window)
eval "$(xdotool getwindowgeometry --shell "$wid")"
before=$(subscribed)
xdotool mousemove --window "$wid" $((WIDTH * 9 / 10)) $((HEIGHT * 9 / 10)) click 3
sleep 1
xdotool key r
sleep 1
xdotool key Escape
sleep 4
desc="a right-click on the preview offers no Reload: the page stays as it was"
check test "$(subscribed)" = "$before"

# Killed from outside, then an abort of its own (WebKit takes a sent SEGV for
# its own fault handling): each time the page comes back whole.
round=0
for signal in KILL ABRT; do
  round=$((round + 1))
  before=$(subscribed)
  told=$(reported)
  web=$(web_process)
  desc="round $round: the page has a web process of its own"
  check test -n "$web"
  [ -n "$web" ] && kill -"$signal" "$web"
  desc="round $round: the program says the page is loaded again with its unsaved changes"
  check wait_count 'the page is loaded again with its unsaved changes' "$round" 30
  desc="round $round: the new page subscribes"
  check wait_count 'trace: call subscribe answered' $((before + 1)) 60
  desc="round $round: the new page takes back the unsaved text of a.ly"
  check until_true 60 reported_at_least $((told + 1))
  desc="round $round: and shows its score again"
  check wait_count "trace: call show_score with {\"file\":\"$SCORES/a.ly\"}" $((round + 1)) 30
  desc="round $round: the program lives"
  check alive
done
desc="the file on disk is still the saved one"
check test "$(tr -d '\n' < "$SCORES/a.ly")" = '\version "2.24.0"{ c4 d e f }'

# Quit, and Save in the question: the text the page took back is written.
focus_main
sleep 1
xdotool key ctrl+q
desc="Quit asks to save"
check wait_count 'trace: alert shown' 1 30
sleep 1
xdotool key Return
for _ in $(seq 1 300); do alive || break; sleep 0.1; done
desc="Quit -> Save ends the program"
check bash -c "! kill -0 $pid 2>/dev/null"
alive && kill -KILL "$pid"
wait "$pid"
desc="Quit -> Save wrote the text typed before the page went away twice"
check grep -qF 'g4 a4 b4' "$SCORES/a.ly"
[ "$failures" -eq 0 ] || { echo "--- program's standard error"; tail -n 80 "$log"; }
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores"
run_under_xvfb "$inner"
