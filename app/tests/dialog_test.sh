#!/usr/bin/env bash
# Runs the real program under Xvfb and keeps its real GTK file dialog open as
# a person browsing does: ten times 15 s, each closed by the test, then one
# dialog that opens a large score (a large answer). WebKit drops its shared
# script context after 10 s without calls and makes a new one for the next
# call (here a score handed over while the dialog is open), so an answer
# built in the first message's context crashed or froze here. The program
# must stay up, answer every call, and keep the unsaved edit made before the dialogs. Last, the
# LilyPond chooser takes a folder.
# Usage: dialog_test.sh PROGRAM OUTPUT_FOLDER [ROUNDS] [SECONDS]
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
rounds=${3:-10}
seconds=${4:-15}
make_test_folders "$out"
mkdir -p "$work/scores" "$work/download/lilypond-2.24.1/bin"
ln -s /usr/bin/lilypond "$work/download/lilypond-2.24.1/bin/lilypond"
printf '\\version "2.24.0"\n{ c4 d e f }\n' > "$work/scores/a.ly"
for i in $(seq 1 "$rounds"); do printf '\\version "2.24.0"\n{ g4 }\n' > "$work/scores/b$i.ly"; done
# About 2 MB of text: its read_file answer is far larger than any other call's.
{
  printf '\\version "2.24.0"\n'
  for i in $(seq 1 40000); do printf '%% line %05d of a long comment block to make a large answer\n' "$i"; done
  printf '{ g4 }\n'
} > "$work/scores/big.ly"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
count() { grep -cF -- "$1" "$log"; }
# A crashed web process leaves a window that answers nothing: no wait outlasts it.
page_gone() { grep -qF "The page's web process" "$log"; }
page_kept() { ! page_gone; }
# Waits count seconds, not tries: under load one xdotool search takes longer than its pause.
until_true() {  # seconds, command...
  local end=$((SECONDS + $1)); shift
  while :; do
    "$@" && return 0
    { page_gone || [ "$SECONDS" -ge "$end" ]; } && return 1
    sleep 0.1
  done
}
at_least() { [ "$(count "$1")" -ge "$2" ]; }
wait_count() { until_true "$3" at_least "$1" "$2"; }  # pattern, at least, seconds
# Later steps build on earlier ones: after a failure they are left out, and the test ends with its log.
going() { [ "$failures" -eq 0 ]; }
alive() { kill -0 "$pid" 2>/dev/null; }
dialog() { xdotool search --onlyvisible --name '^Open Score$' 2>/dev/null | head -1; }
# A loaded machine takes seconds to build a file chooser: the waits are long,
# and cost nothing when the window is quick.
dialog_shown() { [ -n "$(dialog)" ]; }
dialog_gone() { [ -z "$(dialog)" ]; }
wait_dialog() { until_true 60 dialog_shown; }
wait_no_dialog() { until_true 60 dialog_gone; }
focus_main() { focus "$(main_window)"; }
focus_dialog() { focus "$(dialog)"; }
answers() { grep -cF 'trace: call open_file answered' "$log"; }

# A window manager, as on a desktop: it moves focus and keeps dialogs above.
if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & fi
STAVEL_SHELL_TRACE=1 "$PROGRAM" "$SCORES/a.ly" > "$OUT/stdout.txt" 2> "$log" &
pid=$!
desc="the page subscribes"
check wait_count 'trace: call subscribe answered' 1 60
for _ in $(seq 1 100); do [ -n "$(main_window)" ] && break; sleep 0.1; done
desc="the score opens in the editor"
check wait_count 'trace: call read_file answered' 1 30
going && {
sleep 2

# An unsaved edit at the end of the score, typed into the editor.
focus_main
wid=$(main_window)
xdotool mousemove --window "$wid" 500 300 click 1
sleep 0.5
xdotool key ctrl+End
xdotool type --delay 20 '% kept through the dialogs'
# Keys wait in the X queue: the whole edit must reach the page before a modal
# dialog takes the keyboard.
desc="the edit reaches the native side"
check wait_count 'kept through the dialogs"' 1 30
}

going && for round in $(seq 1 "$ROUNDS"); do
  before=$(answers)
  focus_main
  xdotool key ctrl+o
  if ! wait_dialog; then desc="round $round: the Open Score dialog appears"; check false; break; fi
  # Past WebKit's idle limit a second launch hands a score over, so the page
  # calls in while the dialog is still open, as a double-click in Files does.
  sleep $((SECONDS_OPEN > 3 ? SECONDS_OPEN - 3 : 0))
  (cd "$SCORES" && timeout 30 "$PROGRAM" "b$round.ly" > /dev/null 2>&1)
  sleep 3
  focus_dialog
  xdotool key Escape
  desc="round $round: the dialog closes"
  check wait_no_dialog
  desc="round $round: the cancelled call is answered"
  check wait_count 'trace: call open_file answered {"ok":null}' "$round" 20
  desc="round $round: the program is still running"
  check alive
  alive || break
  [ "$(answers)" -gt "$before" ] || break
done

# The last dialog opens the large score: its text comes back in one answer.
going && {
focus_main
xdotool key ctrl+o
desc="the last dialog appears"
check wait_dialog
sleep "$SECONDS_OPEN"
focus_dialog
xdotool key ctrl+l
sleep 0.5
xdotool type --delay 10 "$SCORES/big.ly"
xdotool key Return
desc="the large score's text is answered"
check wait_count 'line 40000 of a long comment block' 1 60
sleep 2
desc="the program is still running after the large answer"
check alive
}

# Save All writes the edit made before the dialogs.
going && {
focus_main
xdotool key ctrl+alt+s
saved() { grep -qF '% kept through the dialogs' "$SCORES/a.ly"; }
until_true 20 saved
desc="the unsaved edit survives every dialog and is saved"
check saved
saved || { echo "--- a.ly as saved"; cat "$SCORES/a.ly"; }
}

# Help > Set Up LilyPond…, then Choose LilyPond… takes the unpacked folder of
# LilyPond's download, which GTK's open dialog alone cannot return.
going && {
focus_main
xdotool mousemove --window "$(main_window)" 320 12 click 1
sleep 0.5
xdotool key Down Down Return
# Tab before the page has opened its set-up panel lands elsewhere, and Return
# then takes the panel's first button: wait until the page has run the command.
desc="the page opens the LilyPond set-up"
check wait_count '"command":"setup-lilypond"})' 1 30
sleep 1
xdotool key Tab Return
chooser() { xdotool search --onlyvisible --name '^Choose LilyPond$' 2>/dev/null | head -1; }
chooser_shown() { [ -n "$(chooser)" ]; }
desc="the Choose LilyPond dialog appears"
check until_true 60 chooser_shown
going && {
focus "$(chooser)"
xdotool key ctrl+l
sleep 0.5
xdotool type --delay 10 "$DOWNLOAD/lilypond-2.24.1"
sleep 0.5
xdotool key alt+f
desc="the chosen folder is checked and kept"
check wait_count "\"chosen\":\"$DOWNLOAD/lilypond-2.24.1\"" 1 30
sleep 1
focus_main
xdotool key Escape
}
}

desc="the page's web process runs to the end"
check page_kept
# A dialog left open by a failed step would take the quit keys.
left_open() { xdotool search --onlyvisible --name '^(Open Score|Choose LilyPond)$' 2>/dev/null | head -1; }
for _ in 1 2 3; do [ -n "$(left_open)" ] || break; focus "$(left_open)"; xdotool key Escape; sleep 1; done
focus_main
quit_program
code=$?
desc="Quit ends the process with 0"
check test "$code" = 0
echo "--- program's standard error (lines shortened)"; cut -c1-300 "$log"
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores" DOWNLOAD="$work/download" ROUNDS="$rounds" SECONDS_OPEN="$seconds"
export GSETTINGS_BACKEND=memory
run_under_xvfb "$inner"
