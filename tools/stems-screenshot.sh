#!/usr/bin/env bash
# Takes a screenshot of the Stems workspace under Xvfb: a short song made with
# sox, separated before by the stand-in tool into six stems, is reopened from
# Recent; two stems are mixed (the save panel is answered with Enter) and the
# shot is taken with the stems' players and the mix row.
# Usage: tools/stems-screenshot.sh [PROGRAM] [OUTPUT.png]
set -uo pipefail
source "$(dirname "$0")/screenshot-helpers.sh"
screenshot_setup stems-screenshot.png "$@"
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$WORK/home/data/Stavel Studio" "$WORK/home/Music"
song="$WORK/home/Music/Harbour Lights.wav"
sox -q -n -r 44100 -c 2 -b 16 "$song" synth 14 pluck 110 pluck 165 fade 0 14 2 || exit 1
fakes="$here/libs/separate/tests/fakes"
export RENDLO_ROOT="$here/app/tests/fakes/song/rendlo" STAVEL_TRANSCRIBE_ROOT="$here/app/tests/fakes/song/transcribe"
export PATH="$fakes/bin:$PATH"
done_line=$(uv run --quiet --project "$RENDLO_ROOT" rendlo --json separate "$song" --model bs-roformer-sw --format wav | tail -n 1)
# The history the Recent list shows: the separation, opened a minute ago.
printf '%s\n' "$done_line" | jq --argjson opened "$(( ($(date +%s) - 60) * 1000 ))" \
  '[{folder, outputs, seconds: 83, opened: $opened}]' > "$WORK/home/data/Stavel Studio/separations.json" || exit 1

inner=$(cat <<'INNER'
set -uo pipefail
"$PROGRAM" > "$WORK/stdout.txt" 2> "$WORK/stderr.txt" &
pid=$!
wait_window || exit 1
sleep 3  # the page loads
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
run_under_xvfb "$inner"
