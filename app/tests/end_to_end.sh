#!/usr/bin/env bash
# Runs the real program under Xvfb: a file handed over while the first
# instance starts opens once its page has subscribed; the window appears once
# its page has loaded, a command round trip and a channel message reach the page, Choose LilyPond
# refuses a folder without it in view and takes the bin folder it opens in, a second
# launch hands its score file over, and closing the window ends the run with 0;
# without XDG_RUNTIME_DIR a second launch still finds the first.
# Usage: end_to_end.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
mkdir -p "$work/scores"
printf '{ c4 }\n' > "$work/scores/some.ly"
printf '{ e4 }\n' > "$work/scores/early.ly"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
wait_for() {  # pattern, seconds
  for _ in $(seq 1 $(($2 * 10))); do grep -qF -- "$1" "$log" && return 0; sleep 0.1; done
  return 1
}
# The title is the page's: "Stavel Studio", or the shown file's name before " — Stavel Studio".
visible() { xdotool search --onlyvisible --name 'Stavel Studio$' 2>/dev/null | wc -l; }
focus() { xdotool search --onlyvisible --name 'Stavel Studio$' | head -1 | xargs -r xdotool windowfocus --sync 2>/dev/null; }

# A launch that hands a file over while the first instance's page is still
# loading: the window stays hidden until its page has loaded, and the file
# opens once the page has subscribed, exactly once. A data folder of its own
# keeps the run below starting from nothing.
log="$OUT/early-stderr.txt"
XDG_DATA_HOME="$HOME/early-data" STAVEL_SHELL_TRACE=1 "$PROGRAM" > "$OUT/early-stdout.txt" 2> "$log" &
pid=$!
for _ in $(seq 1 1000); do [ -S "$XDG_RUNTIME_DIR/stavel-studio/instance" ] && break; sleep 0.01; done
(cd "$SCORES" && timeout 30 "$PROGRAM" early.ly > "$OUT/early-second.txt" 2>&1)
second=$?
desc="a launch during the first one's start hands over and ends with 0"
check test "$second" = 0
hidden=1
for _ in $(seq 1 600); do
  # Visibility first: the page's subscription is answered before its load can show the window.
  shown_now=$(visible)
  grep -qF 'trace: call subscribe answered' "$log" && break
  [ "$shown_now" -ge 1 ] && { hidden=0; break; }
  sleep 0.1
done
desc="the window stays hidden while its page has not subscribed"
check test "$hidden" = 1
opened_early() { grep -F 'trace: script ran: window.__stavelChannel(1,' "$log" | grep -F '"type":"opened"' | grep -cF "\"file\":\"$SCORES/early.ly\""; }
for _ in $(seq 1 300); do [ "$(opened_early)" -ge 1 ] && break; sleep 0.1; done
sleep 1
desc="the handed-over file opens once, on the subscribed channel"
check test "$(opened_early)" = 1
for _ in $(seq 1 100); do [ "$(visible)" -ge 1 ] && break; sleep 0.1; done
focus
quit_program
code=$?
desc="that run ends with 0"
check test "$code" = 0

log="$OUT/stderr.txt"
STAVEL_SHELL_TRACE=1 "$PROGRAM" > "$OUT/stdout.txt" 2> "$log" &
pid=$!
desc="the page subscribes and its call is answered"
check wait_for 'trace: call subscribe answered {"ok":null}' 60
shown=0
for _ in $(seq 1 100); do [ "$(visible)" -ge 1 ] && { shown=1; break; }; sleep 0.1; done
desc="the window titled Stavel Studio is shown after its page loaded"
check test "$shown" = 1
desc="with nothing open the title is Stavel Studio"
check test "$(xdotool search --onlyvisible --name '^Stavel Studio$' 2>/dev/null | wc -l)" = 1

focus
xdotool key ctrl+s
desc="a menu command reaches the page on its channel, in order"
check wait_for 'trace: script ran: window.__stavelChannel(1,0,{"type":"command","command":"save"})' 20
xdotool key ctrl+b
check wait_for 'trace: script ran: window.__stavelChannel(1,1,{"type":"command","command":"toggle-sidebar"})' 20

# Help > Set Up LilyPond…, then Choose LilyPond… in its real file chooser. A folder without LilyPond
# is refused, and the refusal shows in the dialog in the error red; the bin folder the chooser opens
# in holds LilyPond and is taken, and the red goes.
convert=convert; [ -x /usr/bin/convert ] && convert=/usr/bin/convert
red() { xwd -root -silent | "$convert" xwd:- -fuzz 20% -fill black +opaque '#c72e2e' -fill white -opaque '#c72e2e' -format '%[fx:round(mean*w*h)]' info:; }
chooser() { xdotool search --onlyvisible --name '^Choose LilyPond$' 2>/dev/null | head -1; }
wait_chooser() { for _ in $(seq 1 600); do [ -n "$(chooser)" ] && return 0; sleep 0.1; done; return 1; }
to_chooser() { timeout 10 xdotool windowfocus --sync "$(chooser)" 2>/dev/null; sleep 0.5; }
wid=$(xdotool search --onlyvisible --name 'Stavel Studio$' | head -1)
xdotool mousemove --window "$wid" 320 12 click 1
sleep 0.5
xdotool key Down Down Return
desc="Help > Set Up LilyPond… reaches the page"
check wait_for '"command":"setup-lilypond"})' 30
sleep 1
red_before=$(red)
xdotool key Tab Return
desc="Choose LilyPond… opens the chooser"
check wait_chooser
to_chooser
xdotool key ctrl+l
sleep 0.5
xdotool type --delay 10 "$SCORES"
sleep 0.5
xdotool key alt+f
desc="a folder without LilyPond is refused"
check wait_for "trace: call choose_lilypond answered {\"err\":\"There is no LilyPond in $SCORES. " 30
sleep 1
red_refused=$(red)
desc="the refusal shows in the dialog ($red_before red pixels before, $red_refused after)"
check test "$red_refused" -gt $((red_before + 300))
focus
xdotool key Return
desc="Choose LilyPond… opens the chooser again"
check wait_chooser
to_chooser
xdotool key alt+f
desc="the bin folder the chooser opens in is taken: it holds LilyPond"
check wait_for '"source":"setting","chosen":"/usr/bin","message":"LilyPond' 30
desc="as a ready LilyPond at /usr/bin/lilypond"
check grep -qF 'trace: call choose_lilypond answered {"ok":{"state":"ready","path":"/usr/bin/lilypond",' "$log"
desc="and kept in the settings"
check grep -qF '"lilypondPath": "/usr/bin"' "$XDG_DATA_HOME"/*/settings.json
sleep 1
red_taken=$(red)
desc="the refusal is gone ($red_taken red pixels)"
check test "$red_taken" -lt $((red_refused - 300))
focus
xdotool key Escape
sleep 0.5

# The welcome screen's first button opens the sample score, which is then engraved.
wid=$(xdotool search --onlyvisible --name 'Stavel Studio$' | head -1)
xdotool mousemove --window "$wid" 164 171 click 1
desc="the sample opens through its command"
check wait_for 'trace: call open_sample answered {"ok":{' 30
engraved() { grep -F '"kind":"finished"' "$log" | grep -F 'Ode to Joy.ly' | grep -qF '"pages":["'; }
wait_engraved() { for _ in $(seq 1 600); do engraved && return 0; sleep 0.1; done; return 1; }
desc="its preview is engraved: a compile finished event with pages reaches the page"
check wait_engraved
desc="the title names the sample"
check test "$(xdotool search --onlyvisible --name '^Ode to Joy.ly — Stavel Studio$' 2>/dev/null | wc -l)" = 1

sleep 1
xwd -root -silent > "$OUT/window.xwd" && "$convert" "xwd:$OUT/window.xwd" "$OUT/window.png" && echo "screenshot: $OUT/window.png"

(cd "$SCORES" && timeout 30 "$PROGRAM" some.ly nothing.txt > "$OUT/second.txt" 2>&1)
second=$?
desc="a second launch hands over and ends with 0"
check test "$second" = 0
desc="the running instance receives the score file"
check wait_for "trace: open $SCORES/some.ly" 20
desc="still one window"
check test "$(visible)" = 1

quit_program
code=$?
desc="Quit with nothing unsaved ends the process with 0"
check test "$code" = 0
echo "--- program's standard error"; cat "$log"

# Without XDG_RUNTIME_DIR the guard keeps a private folder in TMPDIR, and a
# second launch still hands its file to the first.
log="$OUT/noruntime-stderr.txt"
mkdir -p "$HOME/tmp"
(unset XDG_RUNTIME_DIR; export TMPDIR="$HOME/tmp" XDG_DATA_HOME="$HOME/noruntime-data" STAVEL_SHELL_TRACE=1
 exec "$PROGRAM" > "$OUT/noruntime-stdout.txt" 2> "$log") &
pid=$!
desc="without a runtime folder the page subscribes"
check wait_for 'trace: call subscribe answered' 60
(cd "$SCORES" && env -u XDG_RUNTIME_DIR TMPDIR="$HOME/tmp" timeout 30 "$PROGRAM" some.ly > "$OUT/noruntime-second.txt" 2>&1)
second=$?
desc="without a runtime folder a second launch hands over and ends with 0"
check test "$second" = 0
desc="and the running instance receives the score file"
check wait_for "trace: open $SCORES/some.ly" 20
for _ in $(seq 1 100); do [ "$(visible)" -ge 1 ] && break; sleep 0.1; done
focus
quit_program
code=$?
desc="that run ends with 0"
check test "$code" = 0
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores"
run_under_xvfb "$inner"
