#!/usr/bin/env bash
# Runs the real program under Xvfb with a private PulseAudio whose only output
# is a null sink, and plays a stem as a user does: the Stems workspace, a past
# separation in the sidebar's Separations pane, a pause to read, then ▶ on the first stem. The
# sink's recording must hold the stem's tone, and the player's time must move
# while it plays. Before the sound server starts, a score played without any
# output must be told to the user (the status line's shot is kept). Then a score: with the editor focused and the pointer over
# the pages, Space plays it (the sink records it) and types nothing.
# Usage: sound_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
for tool in pulseaudio pactl parec sox; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (tools/deps.sh installs it)"; exit 1; }
done
song="$work/home/Music/Song (stems)"
mkdir -p "$song" "$work/home/data/Stavel Studio"
sox -n -r 44100 -c 2 -b 16 "$song/vocals.wav" synth 10 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$song/drums.wav" synth 10 sine 660 vol 0.5
jq -n --arg folder "$song" \
  '[{folder: $folder, outputs: [{stem: "vocals", path: ($folder + "/vocals.wav")},
                                {stem: "drums", path: ($folder + "/drums.wav")}], seconds: 10, opened: 1767225600}]' \
  > "$work/home/data/Stavel Studio/separations.json"
mkdir -p "$work/scores"
printf '\\version "2.24.0"\n\\score {\n  \\relative c'"'"' { \\tempo 4 = 120 c4 d e f | g1 | c,4 d e f | g1 }\n  \\layout { }\n  \\midi { }\n}\n' > "$work/scores/tune.ly"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
going() { [ "$failures" -eq 0 ]; }
subscribed() { grep -qF 'trace: call subscribe answered' "$log"; }
opened() { grep -qF 'trace: call open_separation answered' "$log" || grep -qF 'Opened the stems' "$log"; }

# Starts the program on the score, logging to OUT/stderr-NAME.txt, and waits for its engraving; sets wid.
start_on_score() {  # NAME
  STAVEL_SHELL_TRACE=1 "$PROGRAM" "$SCORES/tune.ly" > "$OUT/stdout-$1.txt" 2> "$OUT/stderr-$1.txt" &
  pid=$!
  for _ in $(seq 1 600); do [ -n "$(main_window)" ] && break; sleep 0.1; done
  score_log="$OUT/stderr-$1.txt"
  engraved() { grep -qF '"kind":"finished","outcome":{"state":"ok"' "$score_log"; }
  desc="the score is engraved ($1)"
  check until_true 90 engraved
  sleep 2
  wid=$(main_window)
  focus "$wid"
}

# First no sound output at all: Space over the pages plays in silence, and the program says so.
if compgen -G '/dev/snd/pcmC*p' >/dev/null; then
  echo "skipped: the no-output check (this machine has an ALSA playback device)"
else
  start_on_score silent
  xdotool mousemove --window "$wid" 1040 300
  sleep 0.5
  xdotool key space
  no_output() { grep -qF 'trace: call sound_output answered {"ok":false}' "$OUT/stderr-silent.txt"; }
  desc="playing without a sound output asks for one and finds none"
  check until_true 20 no_output
  sleep 1
  import -window "$wid" "$OUT/no-output.png" 2>/dev/null
  focus "$wid"
  quit_program
fi

# The sound server of a desktop, with nothing but a sink to record.
pulseaudio -n --daemonize=no --exit-idle-time=-1 -L module-native-protocol-unix \
  -L 'module-null-sink sink_name=recorder' > "$OUT/pulseaudio.txt" 2>&1 &
pulse=$!
sound_up() { pactl info >/dev/null 2>&1; }
desc="the private sound server starts"
check until_true 30 sound_up
pactl set-default-sink recorder

if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & fi
STAVEL_SHELL_TRACE=1 "$PROGRAM" > "$OUT/stdout.txt" 2> "$log" &
pid=$!
desc="the page subscribes"
check until_true 60 subscribed
for _ in $(seq 1 100); do [ -n "$(main_window)" ] && break; sleep 0.1; done
going && {
sleep 2
wid=$(main_window)
focus "$wid"
# The window's own coordinates, at its default size of 1280 × 800.
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
shot() { import -window "$wid" "$1" 2>/dev/null; }
click 173 43      # Stems
sleep 2
click 60 112      # the song in the Separations pane
sleep 3
shot "$OUT/opened.png"
# A user reads the page before pressing play: the stem has waited loaded for a while.
sleep 15
parec -d recorder.monitor --file-format=wav "$OUT/recording.wav" &
recorder=$!
sleep 0.5
click 840 135     # ▶ of the first stem
sleep 1.5
shot "$OUT/playing-1.png"
sleep 2
shot "$OUT/playing-2.png"
sleep 1
kill "$recorder"
wait "$recorder" 2>/dev/null
peak=$(sox "$OUT/recording.wav" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
echo "the recording's peak: $peak"
desc="the stem sounds in the recording (peak $peak)"
check awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.1) }'
# The player's time and its position bar, cropped from the two shots.
crop() { convert "$1" -crop 200x20+890+126 +repage "$2"; }
crop "$OUT/playing-1.png" "$OUT/time-1.png"
crop "$OUT/playing-2.png" "$OUT/time-2.png"
changed=$(compare -metric AE "$OUT/time-1.png" "$OUT/time-2.png" null: 2>&1)
desc="the player's time moves while it plays ($changed pixels changed in 2 s)"
check awk -v n="${changed%% *}" 'BEGIN { exit !(n > 20) }'
}

focus "$(main_window)"
quit_program

# Space over the pages while the editor has the keyboard.
going && {
start_on_score score
xdotool mousemove --window "$wid" 500 400 click 1   # into the editor's text
sleep 1
xdotool mousemove --window "$wid" 1040 300          # the pointer over the pages
sleep 1
parec -d recorder.monitor --file-format=wav "$OUT/score.wav" &
recorder=$!
sleep 0.5
xdotool key space
sleep 3
import -window "$wid" "$OUT/score-playing.png" 2>/dev/null
kill "$recorder"
wait "$recorder" 2>/dev/null
title=$(xdotool getwindowname "$wid")
peak=$(sox "$OUT/score.wav" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
echo "the score's recording peak: $peak; the window's title: $title"
desc="Space over the pages plays the score with the editor focused (peak $peak)"
check awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.02) }'
desc="Space typed nothing into the score (title: $title)"
check test "${title#• }" = "$title"
focus "$wid"
quit_program
}
kill "$pulse" 2>/dev/null
echo "--- program's standard error (lines shortened)"; cut -c1-300 "$log" | tail -40
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores"
export GSETTINGS_BACKEND=memory
run_under_xvfb "$inner"
