#!/usr/bin/env bash
# Runs the program's own self-check under Xvfb with the real LilyPond and no
# song: its driver clicks through the hidden window and prints a JSON report;
# with the stand-in separation tool it also separates a song and leaves a
# separation running, which the program's exit must end with its child.
# Passes when the run ends with 0 and its scratch folders are gone.
# With "song" the self-check also gets a short song made with sox, which the
# driver separates, plays, mixes and transcribes through the window with the
# stand-in tools of app/tests/fakes/song.
# Usage: smoke_test.sh PROGRAM OUTPUT_FOLDER [song]
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
variant=${3:-}
make_test_folders "$out"
mkdir -p "$work/tmp"

unset STAVEL_SMOKE_SONG
# The stand-in separation tool and uv.
fakes=$(cd "$(dirname "$0")/../../libs/separate/tests/fakes" && pwd)
export RENDLO_ROOT="$fakes/rendlo" STAVEL_TRANSCRIBE_ROOT="$fakes/transcribe" PATH="$fakes/bin:$PATH"
if [ "$variant" = song ]; then
  song_fakes=$(cd "$(dirname "$0")/fakes/song" && pwd)
  export RENDLO_ROOT="$song_fakes/rendlo" STAVEL_TRANSCRIBE_ROOT="$song_fakes/transcribe"
  mkdir -p "$work/music"
  # Twelve seconds: six bars of the stand-in transcription at 120 beats a minute.
  sox -q -n -r 44100 -c 2 -b 16 "$work/music/Smoke Song.wav" synth 12 sine 110 sine 220 || exit 1
  export STAVEL_SMOKE_SONG="$work/music/Smoke Song.wav"
  # A machine without a sound card still plays the stems: into ALSA's null device.
  printf 'pcm.!default { type null }\n' > "$work/home/.asoundrc"
fi
# The separation the driver leaves running writes its pids here; the exit must end them.
export FAKE_RENDLO_PIDS="$work/pids"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp"
xvfb-run -a -s '-screen 0 1400x900x24' "$program" --smoke-test > "$out/report.json" 2> "$out/stderr.txt"
code=$?

echo "--- report (standard output)"; cat "$out/report.json"
echo "--- standard error"; cat "$out/stderr.txt"
echo "--- exit code $code"
failures=0
if [ "$code" != 0 ]; then echo "FAILED: the self-check ended with $code"; failures=1; fi
left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'stavel-studio-smoke-*' | sort)
if [ -n "$left" ]; then echo "FAILED: scratch folders left behind:"; echo "$left"; failures=1; fi
for pid in $(cat "$work/pids" 2>/dev/null); do
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != Z ]; then echo "FAILED: the separation's process $pid outlived the program"; failures=1; kill -9 "$pid"; fi
done
if [ ! -s "$work/pids" ] && grep -q '"running": true' "$out/report.json"; then echo "FAILED: no pids of the running separation"; failures=1; fi
if [ "$variant" = song ] && ! grep -q '"separation": {' "$out/report.json"; then echo "FAILED: the report has no separation of the song"; failures=1; fi
if [ -d "$work/home/data/Stavel Studio" ]; then echo "FAILED: the self-check wrote to the user's data folder"; failures=1; fi
exit "$failures"
