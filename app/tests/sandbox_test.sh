#!/usr/bin/env bash
# Runs the real program under Xvfb with a hostile score handed over as a
# downloaded one would be opened: its preview runs in the sandbox, so its
# Scheme writes nothing outside and sees no secret, and
# its absolute output name fails with LilyPond's error. Then, with a
# bubblewrap that cannot set up its namespaces, the preview runs as before and
# the status line is told once. An include of /proc/self/pagemap, a read
# that would never end, gives one sentence, and the window still saves with
# Ctrl+S. Last, a score in an endless loop leaves
# nothing running when the program is killed or asked to end.
# Usage: sandbox_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
mkdir -p "$work/scores" "$work/outside" "$work/stub" "$work/loop" "$work/tmp" "$work/reads"
printf 'the thesis' > "$work/outside/thesis.pdf"
cat > "$work/scores/hostile.ly" <<LY
\\version "2.24.0"
#(system "echo ran > '$work/outside/scheme-ran'")
#(ly:warning "token: ~a" (or (getenv "STAVEL_TEST_TOKEN") "none"))
\\bookOutputName "$work/outside/thesis"
{ c'4 }
LY
printf '\\version "2.24.0"\n{ e4 }\n' > "$work/scores/plain.ly"
printf '\\version "2.24.0"\n{ f4 }\n' > "$work/scores/other.ly"
printf '\\version "2.24.0"\n#(system "sleep 300.7314 &")\n#(let loop () (loop))\n{ c4 }\n' > "$work/loop/loop.ly"
printf '#!/bin/sh\necho "bwrap: setting up uid map: Permission denied" >&2\nexit 1\n' > "$work/stub/bwrap"
printf '\\version "2.24.0"\n\\include "/proc/self/pagemap"\n{ a4 }\n' > "$work/reads/pagemap.ly"
chmod 755 "$work/stub/bwrap"

inner=$(cat <<'INNER'
set -uo pipefail
failures=0
finished() { grep -F '"kind":"finished"' "$log" | grep -F "$1"; }
wait_finished() { for _ in $(seq 1 600); do finished "$1" >/dev/null && return 0; sleep 0.1; done; return 1; }
start() {
  STAVEL_SHELL_TRACE=1 "$PROGRAM" > "$OUT/$1-stdout.txt" 2> "$log" &
  pid=$!
  for _ in $(seq 1 600); do grep -qF 'trace: call subscribe answered' "$log" && break; sleep 0.1; done
}
hand_over() { (cd "$SCORES" && timeout 30 "$PROGRAM" "$1" > /dev/null 2>&1); }
stop() {
  kill -TERM "$pid"
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  wait "$pid"
}

log="$OUT/sandboxed-stderr.txt"
STAVEL_TEST_TOKEN=secret-4711 start sandboxed
hand_over hostile.ly
desc="the hostile score's preview finishes"
check wait_finished 'hostile.ly'
desc="its Scheme wrote nothing outside its work folder"
check test ! -e "$OUTSIDE/scheme-ran"
desc="its pages were not written outside, the old PDF is whole"
check test "$(ls "$OUTSIDE")" = "thesis.pdf" -a "$(cat "$OUTSIDE/thesis.pdf")" = "the thesis"
desc="writing outside is shown as LilyPond's error"
check bash -c 'grep -F "\"kind\":\"finished\"" "$0" | grep -F hostile.ly | grep -qF "\"severity\":\"error\""' "$log"
desc="LilyPond saw no secret of the environment"
check bash -c 'grep -F "\"kind\":\"finished\"" "$0" | grep -qF "token: none" && ! grep -qF secret-4711 "$0"' "$log"
desc="no notice about a missing sandbox"
check test "$(grep -cF 'without a sandbox' "$log")" = 0
stop

log="$OUT/unsandboxed-stderr.txt"
PATH="$STUB:$PATH" start unsandboxed
hand_over plain.ly
desc="without a usable bubblewrap the preview still finishes"
check wait_finished 'plain.ly'
hand_over other.ly
check wait_finished 'other.ly'
desc="the page is told once that LilyPond runs without a sandbox"
check test "$(grep -F '"kind":"finished"' "$log" | grep -cF 'LilyPond runs without a sandbox')" = 1
stop

# An include of a file without end, read for the preview of unsaved text:
# one sentence, the program stays small, and Ctrl+S still saves.
log="$OUT/reads-stderr.txt"
start reads
answers() { grep -F 'trace: call read_file answered' "$log" | grep -cF "$1"; }
wait_answers() { for _ in $(seq 1 300); do [ "$(answers "$1")" -ge "$2" ] && return 0; sleep 0.1; done; return 1; }
(cd "$READS" && timeout 30 "$PROGRAM" pagemap.ly > /dev/null 2>&1)
desc="the score that includes /proc/self/pagemap opens"
check wait_answers 'pagemap' 1
wid=$(main_window)
xdotool windowfocus --sync "$wid" 2>/dev/null
xdotool mousemove --window "$wid" 500 300 click 1
sleep 0.5
xdotool key ctrl+End
xdotool type --delay 20 '% still saved'
# Keys wait in the X queue while Ctrl+S goes through the window's menu: the
# whole edit must reach the native side before the save is asked for.
for _ in $(seq 1 300); do grep -qF 'still saved"' "$log" && break; sleep 0.1; done
desc="its preview says in one sentence that the include is too long to read"
check bash -c 'for _ in $(seq 1 300); do grep -F "\"kind\":\"finished\"" "$0" | grep -qF "/proc/self/pagemap is larger than 32 MiB, more than is read of any file." && exit 0; sleep 0.1; done; exit 1' "$log"
rss() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status"; }
desc="the program stays small (VmRSS $(rss) MiB)"
check test "$(rss)" -lt 1024
xdotool key ctrl+s
desc="Ctrl+S still saves"
check bash -c 'for _ in $(seq 1 100); do grep -qF "% still saved" "$0" && exit 0; sleep 0.1; done; exit 1' "$READS/pagemap.ly"
stop

# A score in an endless loop that started a program of its own: whether the
# program is killed or asked to end, nothing of the score stays behind.
in_loop() {  # processes working in the loop's folder, or started by its score
  { for p in /proc/[0-9]*; do [ "$(readlink "$p/cwd" 2>/dev/null)" = "$LOOP" ] && echo "$p"; done
    pgrep -f 'sleep 300[.]7314'; } | wc -l
}
wait_in_loop() { for _ in $(seq 1 300); do [ "$(in_loop)" -ge 2 ] && return 0; sleep 0.1; done; return 1; }
wait_none() { for _ in $(seq 1 50); do [ "$(in_loop)" = 0 ] && return 0; sleep 0.1; done; return 1; }
for how in KILL TERM HUP; do
  log="$OUT/loop-$how-stderr.txt"
  mkdir -p "$HOME/tmp-$how"
  TMPDIR="$HOME/tmp-$how" start "loop-$how"
  (cd "$LOOP" && timeout 30 "$PROGRAM" loop.ly > /dev/null 2>&1)
  desc="the looping score runs ($how)"
  check wait_in_loop
  kill -"$how" "$pid"
  wait "$pid"
  code=$?
  desc="after SIG$how no LilyPond and nothing it started is left"
  check wait_none
  if [ "$how" != KILL ]; then
    desc="SIG$how ends the run as Quit does: code 0, work folders gone"
    check test "$code" = 0 -a -z "$(ls -A "$HOME/tmp-$how")"
  fi
done
# (Left over only when this fails: the sleep ends by itself.)
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores" OUTSIDE="$work/outside" STUB="$work/stub" LOOP="$work/loop"
export READS="$work/reads"
run_under_xvfb "$inner"
