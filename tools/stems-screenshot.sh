#!/usr/bin/env bash
# Takes a screenshot of the Stems workspace under Xvfb: a short song made with
# sox, separated before by the stand-in tool into six stems, is reopened from
# Recent; two stems are mixed (the save panel is answered with Enter) and the
# shot is taken with the stems' players and the mix row.
# Usage: tools/stems-screenshot.sh [PROGRAM] [OUTPUT.png]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$here/build/app/stavel-studio}
output=$(realpath -m "${2:-$here/build/stems-screenshot.png}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
mkdir -p "$work/home/data/Stavel Studio" "$work/home/Music"
song="$work/home/Music/Harbour Lights.wav"
sox -q -n -r 44100 -c 2 -b 16 "$song" synth 14 pluck 110 pluck 165 fade 0 14 2 || exit 1
fakes="$here/libs/separate/tests/fakes"
export RENDLO_ROOT="$here/app/tests/fakes/song/rendlo" STAVEL_TRANSCRIBE_ROOT="$here/app/tests/fakes/song/transcribe"
export PATH="$fakes/bin:$PATH"
done_line=$(uv run --quiet --project "$RENDLO_ROOT" rendlo --json separate "$song" --model bs-roformer-sw --format wav | tail -n 1)
# The history the Recent list shows: the separation, opened a minute ago.
printf '%s\n' "$done_line" | jq --argjson opened "$(( ($(date +%s) - 60) * 1000 ))" \
  '[{folder, outputs, seconds: 83, opened: $opened}]' > "$work/home/data/Stavel Studio/separations.json" || exit 1

inner=$(cat <<'INNER'
set -uo pipefail
"$PROGRAM" > "$WORK/stdout.txt" 2> "$WORK/stderr.txt" &
pid=$!
window=
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name "Stavel Studio" 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then echo "no window; the program said:"; cat "$WORK/stderr.txt"; kill "$pid"; exit 1; fi
sleep 3  # the page loads
shot() { xwd -root -silent > "$WORK/screen.xwd" && convert "xwd:$WORK/screen.xwd" "$1"; }
# (Screen places: the window fills the screen's top left.)
xdotool mousemove ${STEMS_TAB:-180 44} sleep 0.3 click 1
sleep 1.5
[ -n "${STEP_SHOTS:-}" ] && shot "$STEP_SHOTS-1.png"
xdotool mousemove ${RECENT_ROW:-320 575} sleep 0.3 click 1
sleep 1.5
[ -n "${STEP_SHOTS:-}" ] && shot "$STEP_SHOTS-2.png"
set -- ${TICKS:-582 180 582 223}
while [ $# -ge 2 ]; do xdotool mousemove "$1" "$2" sleep 0.3 click 1; sleep 0.3; shift 2; done
xdotool mousemove ${EXPORT:-1215 400} sleep 0.3 click 1
sleep 2
[ -n "${STEP_SHOTS:-}" ] && shot "$STEP_SHOTS-3.png"
xdotool key Return
sleep 2.5
shot "$OUTPUT"
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
echo "screenshot: $OUTPUT"
INNER
)
export PROGRAM="$program" OUTPUT="$output" WORK="$work"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/data"
xvfb-run -a -s '-screen 0 1400x900x24' bash -c "$inner"
