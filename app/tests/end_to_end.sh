#!/usr/bin/env bash
# Runs the real program under Xvfb: the window appears once its page has
# loaded, a command round trip and a channel message reach the page, a second
# launch hands its score file over, and closing the window ends the run with 0.
# Usage: end_to_end.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
mkdir -p "$work/home" "$work/scores"
printf '{ c4 }\n' > "$work/scores/some.ly"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
check() { if "$@"; then echo "ok: $desc"; else echo "FAILED: $desc"; failures=$((failures + 1)); fi; }
wait_for() {  # pattern, seconds
  for _ in $(seq 1 $(($2 * 10))); do grep -qF -- "$1" "$log" && return 0; sleep 0.1; done
  return 1
}
# The title is the page's: "Stavel Studio", or the shown file's name before " — Stavel Studio".
visible() { xdotool search --onlyvisible --name 'Stavel Studio$' 2>/dev/null | wc -l; }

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

xdotool search --onlyvisible --name 'Stavel Studio$' | head -1 | xargs -r xdotool windowfocus --sync 2>/dev/null
xdotool key ctrl+s
desc="a menu command reaches the page on its channel, in order"
check wait_for 'trace: script ran: window.__stavelChannel(1,0,{"type":"command","command":"save"})' 20
xdotool key ctrl+b
check wait_for 'trace: script ran: window.__stavelChannel(1,1,{"type":"command","command":"toggle-sidebar"})' 20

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
convert=convert; [ -x /usr/bin/convert ] && convert=/usr/bin/convert
xwd -root -silent > "$OUT/window.xwd" && "$convert" "xwd:$OUT/window.xwd" "$OUT/window.png" && echo "screenshot: $OUT/window.png"

(cd "$SCORES" && timeout 30 "$PROGRAM" some.ly nothing.txt > "$OUT/second.txt" 2>&1)
second=$?
desc="a second launch hands over and ends with 0"
check test "$second" = 0
desc="the running instance receives the score file"
check wait_for "trace: open $SCORES/some.ly" 20
desc="still one window"
check test "$(visible)" = 1

xdotool key ctrl+q
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
wait "$pid"
code=$?
desc="Quit with nothing unsaved ends the process with 0"
check test "$code" = 0
echo "--- program's standard error"; cat "$log"
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/data"
xvfb-run -a -s '-screen 0 1400x900x24' bash -c "$inner"
