#!/usr/bin/env bash
# A person's session in the real window under Xvfb and openbox, with GTK's
# real file dialogs, each kept open past WebKit's ~10 s idle release of its
# script context and then answered with a real choice: Open Score (25 s, a
# second launch handing a score over meanwhile, then a typed path), notes
# typed into the score it opened; Open Folder; Export MIDI (the save dialog);
# Choose LilyPond (the unpacked download folder); more notes. An answer that
# came back after such a wait crashed WebKit's heap here, sometimes a minute
# later. After every round the program must live,
# the typed notes must reach the engraved preview, and Ctrl+S must have put
# every edit on disk; the program is watched for 60 s after the last answer.
# Last, one dialog opens a 2 MB score: a large answer.
# Usage: dialog_test.sh PROGRAM OUTPUT_FOLDER [ROUNDS]
# DIALOG_TEST_SLOW=N multiplies every limit (not the times a dialog is kept
# open), for a program run under valgrind.
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
rounds=${3:-10}
make_test_folders "$out"
mkdir -p "$work/scores" "$work/midi" "$work/download/lilypond-2.24.1/bin"
ln -s /usr/bin/lilypond "$work/download/lilypond-2.24.1/bin/lilypond"
# Typed notes go on the line of the closing brace: that line number is new
# to the preview's note links each time.
for name in a b; do
  printf '\\version "2.24.0"\nmusic = {\n  c'"'"'4 d'"'"' e'"'"' f'"'"'\n}\n\\score { \\music \\layout { } \\midi { } }\n' \
    > "$work/scores/$name.ly"
done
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
slow=${DIALOG_TEST_SLOW:-1}
# A crashed web process leaves a window that answers nothing: no wait outlasts it.
page_gone() { grep -qF "The page's web process" "$log"; }
alive() { kill -0 "$pid" 2>/dev/null; }
give_up() { page_gone || ! alive; }
going() { [ "$failures" -eq 0 ]; }
# Later steps build on earlier ones: the first failure ends the rounds.
step() { desc=$1; shift; check "$@"; going; }
titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
shown() { [ -n "$(titled "$1")" ]; }
gone() { [ -z "$(titled "$1")" ]; }
focus_main() { focus "$(main_window)"; }
window_shown() { [ -n "$(main_window)" ]; }
page_kept() { ! page_gone; }
# How many answers of the call NAME hold TEXT.
answers() { grep -F "trace: call $1 answered" "$log" | grep -cF -- "$2"; }
more_answers() { [ "$(answers "$1" "$2")" -gt "$3" ]; }
# How many answers given after their handler had returned, holding TEXT, the page has run.
delivered() { grep -F 'trace: script ran: window.__stavelAnswer' "$log" | grep -cF -- "$1"; }
more_delivered() { [ "$(delivered "$1")" -gt "$2" ]; }

# Keeps the dialog TITLE open for SECONDS, then focuses it for the answer.
hold_dialog() {  # title, seconds
  step "round $round: the $1 dialog appears" until_true 60 shown "$1" || return 1
  sleep "$2"
  focus "$(titled "$1")"
}
# The dialog closes and the call NAME has one more answer holding TEXT than BEFORE.
answered() {  # title, name, text, before
  step "round $round: the $1 dialog closes" until_true 60 gone "$1" &&
    step "round $round: its choice is answered" until_true 60 more_answers "$2" "$3" "$4"
}

# The set-up panel's "Choose LilyPond…" button, at its place in the panel
# centred in the 1280×800 window; a click before the panel is drawn lands
# harmlessly in the editor and is made again.
press_choose_lilypond() {
  local try
  for try in 1 2 3 4; do
    xdotool mousemove --window "$(main_window)" 512 481 click 1
    until_true 15 shown "Choose LilyPond" && return 0
    going || return 1
  done
}

# The current score and the lines typed into each score.
declare -A lines=([a]="" [b]="")
current=a
# Notes on a new line before the score's closing brace; the preview must
# engrave them (a note link to that line) and Ctrl+S must write them.
type_notes() {  # tag
  local tag=$1 path="$SCORES/$current.ly" line mark
  mark=$(wc -l < "$log")
  focus_main
  xdotool mousemove --window "$(main_window)" 600 400 click 1
  sleep 0.5
  xdotool key ctrl+End Up Up Return Up
  xdotool type --delay 30 "g8 a b c % $tag"
  lines[$current]+="g8 a b c % $tag"$'\n'
  # Keys wait in the X queue: the whole line must reach the page before Ctrl+S.
  whole() { tail -n +"$((mark + 1))" "$log" | grep -F 'trace: call edited with' | grep -qF "% $tag\\n}"; }
  step "round $round: the notes $tag reach the native side" until_true 60 whole || return 1
  # The line the notes went to, counted in the text the page sent.
  line=$(($(tail -n +"$((mark + 1))" "$log" | grep -F 'trace: call edited with' | grep -F "% $tag\\n}" | tail -1 |
    sed "s/% $tag.*//" | grep -o '\\n' | wc -l) + 1))
  # The last note, c, has its link at column 7 of the new line.
  engraved() {
    tail -n +"$((mark + 1))" "$log" | grep -F '"kind":"finished"' | grep -qF "textedit://$path:$line:7:"
  }
  step "round $round: the notes $tag reach the preview" until_true 90 engraved || return 1
  xdotool key ctrl+s
  on_disk() { grep -qF "% $tag" "$path"; }
  step "round $round: Ctrl+S writes the notes $tag" until_true 30 on_disk || return 1
  every_edit_kept
}
# Every line typed so far, in each score, is on disk.
every_edit_kept() {
  local name text
  for name in a b; do
    while IFS= read -r text; do
      [ -z "$text" ] && continue
      grep -qF -- "$text" "$SCORES/$name.ly" || {
        desc="round $round: $name.ly holds '$text'"; check false
        echo "--- $name.ly as saved"; cat "$SCORES/$name.ly"
        return 1
      }
    done <<< "${lines[$name]}"
  done
}
died() {
  wait "$pid"
  local code=$?
  echo "FAILED: the program died (exit status $code$([ "$code" -gt 128 ] && echo ", signal $((code - 128))"))"
  failures=$((failures + 1))
}

# A window manager, as on a desktop: it moves focus and keeps dialogs above.
openbox >/dev/null 2>&1 &
STAVEL_SHELL_TRACE=1 "$PROGRAM" "$SCORES/a.ly" > "$OUT/stdout.txt" 2> "$log" &
pid=$!
round=0
step "the page subscribes" wait_count 'trace: call subscribe answered' 1 120 &&
  step "the window appears" until_true 60 window_shown &&
  step "the score opens in the editor" wait_count "trace: call read_file with {\"file\":\"$SCORES/a.ly\"}" 1 60
sleep 3

for round in $(seq 1 "$ROUNDS"); do
  going || break
  other=$([ "$current" = a ] && echo b || echo a)
  echo "--- round $round ($(date -u +%T)): from $current.ly to $other.ly"
  before=$(answers open_file "\"file\":\"$SCORES/$other.ly\"")
  focus_main
  xdotool key ctrl+o
  step "round $round: the Open Score dialog appears" until_true 60 shown "Open Score" || break
  # Past WebKit's idle limit a second launch hands the shown score over, so
  # the page calls in while the dialog is open, as a double-click in Files does.
  sleep 20
  (cd "$SCORES" && timeout $((60 * slow)) "$PROGRAM" "$current.ly" > /dev/null 2>&1)
  sleep 5
  focus "$(titled "Open Score")"
  xdotool key ctrl+l
  sleep 0.5
  xdotool type --delay 20 "$SCORES/$other.ly"
  xdotool key Return
  answered "Open Score" open_file "\"file\":\"$SCORES/$other.ly\"" "$before" || break
  current=$other
  sleep 8
  type_notes "r${round}a" || break

  before=$(answers open_folder '{"ok":{')
  focus_main
  xdotool key ctrl+shift+o
  hold_dialog "Open Folder" 15 || break
  xdotool key ctrl+l
  sleep 0.5
  xdotool type --delay 20 "$SCORES"
  xdotool key Return
  answered "Open Folder" open_folder "{\"ok\":{\"listing\":{\"folder\":\"$SCORES\"" "$before" || break

  # File > Export MIDI…: the menu opens on its first item; two up is Export MIDI.
  focus_main
  xdotool key alt+f
  sleep 1
  xdotool key Up Up Return
  hold_dialog "Export MIDI" 15 || break
  xdotool key ctrl+a
  xdotool type --delay 20 "$MIDI/round-$round.mid"
  xdotool key Return
  answered "Export MIDI" export_midi "{\"ok\":{\"file\":\"$MIDI/round-$round.mid\"" 0 || break
  step "round $round: the MIDI file is written" test "$(head -c 4 "$MIDI/round-$round.mid")" = MThd || break

  # Help > Set Up LilyPond…, then its Choose LilyPond… button takes the
  # unpacked download folder, which GTK's open dialog alone cannot return.
  focus_main
  xdotool key alt+h
  sleep 1
  xdotool key Down Return
  step "round $round: the page opens the LilyPond set-up" wait_count '"command":"setup-lilypond"})' "$round" 30 || break
  chosen="$DOWNLOAD/lilypond-2.24.1"
  before=$(answers choose_lilypond "\"chosen\":\"$chosen\"")
  before_page=$(delivered "\"chosen\":\"$chosen\"")
  press_choose_lilypond
  hold_dialog "Choose LilyPond" 15 || break
  xdotool key ctrl+l
  sleep 0.5
  xdotool type --delay 20 "$chosen"
  sleep 0.5
  xdotool key alt+f
  answered "Choose LilyPond" choose_lilypond "\"chosen\":\"$chosen\"" "$before" || break
  # The page shows the panel again with the answer: it must have it before Close.
  step "round $round: the page has the answer" until_true 60 more_delivered "\"chosen\":\"$chosen\"" "$before_page" || break
  sleep 1
  # The panel's Close button; Escape reaches the panel only while it holds the
  # focus. A second click, once the panel is gone, lands on the empty preview.
  focus_main
  xdotool mousemove --window "$(main_window)" 827 567 click 1
  sleep 2
  xdotool mousemove --window "$(main_window)" 827 567 click 1
  sleep 1
  type_notes "r${round}b" || break
  step "round $round: the program is still running" alive || break
done

# Half the crashes came well after the answer that caused them.
if going; then
  echo "--- watching for 60 s ($(date -u +%T))"
  end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ] && alive && ! page_gone; do sleep 1; done
  round=end
  step "the program runs 60 s after the last answer" alive &&
    step "the page's web process runs to the end" page_kept &&
    type_notes "last"
fi

# The large score's text comes back in one answer.
if going; then
  round=large
  focus_main
  xdotool key ctrl+o
  hold_dialog "Open Score" 15 && {
    xdotool key ctrl+l
    sleep 0.5
    xdotool type --delay 10 "$SCORES/big.ly"
    xdotool key Return
    step "the large score's text is answered" wait_count 'line 40000 of a long comment block' 1 60 &&
      sleep 3 && step "the program is still running after the large answer" alive
  }
fi

if alive; then
  # A dialog left open by a failed step would take the quit keys.
  for _ in 1 2 3; do
    open=$(xdotool search --onlyvisible --name '^(Open Score|Open Folder|Export MIDI|Choose LilyPond)$' 2>/dev/null | head -1)
    [ -n "$open" ] || break
    focus "$open"; xdotool key Escape; sleep 1
  done
  focus_main
  quit_program
  code=$?
  desc="Quit ends the process with 0"
  check test "$code" = 0
else
  died
fi
echo "--- program's standard error (lines shortened)"; cut -c1-300 "$log"
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores" MIDI="$work/midi" DOWNLOAD="$work/download" ROUNDS="$rounds"
export GSETTINGS_BACKEND=memory
run_under_xvfb "$inner"
