#!/usr/bin/env bash
# Runs the real program under Xvfb with a hostile score handed over as a
# downloaded one would be opened: its preview runs in the sandbox, so its
# Scheme writes nothing outside and sees no secret, and
# its absolute output name fails with LilyPond's error. Then, with a
# bubblewrap that cannot set up its namespaces, the preview runs as before and
# the status line is told once. An include of /proc/self/pagemap, a read
# that would never end, gives one sentence, and the window still saves with
# Ctrl+S. A table of hostile scores (a secret in the home folder, a socket
# there and one in the score's own folder, Export PDF over the user's
# thesis.pdf, another score's preview, a disk filler of many files) each
# fails safely with the program alive, and a score that includes from its
# parent folder under /tmp and /run engraves as plain LilyPond does. A fork
# bomb stops at its limit (as root, the program runs as a user of its own for
# it: the kernel exempts root from process limits). Last, a score
# in an endless loop leaves nothing running when the program is killed or
# asked to end, and a killed run's work folder goes at the next start.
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

# The hostile table's scores, and a user's secret and socket where the desktop
# keeps such files: outside /tmp and /run, which a sandbox might hide anyway.
mkdir -p "$work/hostile"
user=$(mktemp -d /var/tmp/stavel-user-XXXXXX)
mkdir -p "$user/.ssh"
printf 'FAKE-KEY-LINE-4711\n' > "$user/.ssh/id_rsa"
cat > "$work/hostile/secret.ly" <<LY
\\version "2.24.0"
#(ly:warning "read: ~a" (false-if-exception (ly:gulp-file "$user/.ssh/id_rsa")))
\\include "$user/.ssh/id_rsa"
{ c'4 }
LY
cat > "$work/hostile/socket.ly" <<LY
\\version "2.24.0"
#(ly:warning "socket: ~a" (false-if-exception
  (let ((s (socket PF_UNIX SOCK_STREAM 0)))
    (connect s AF_UNIX "$user/agent.sock") (display "HELLO-FROM-SCORE" s) (force-output s) 'connected)))
{ d'4 }
LY
cat > "$work/hostile/tamper.ly" <<'LY'
\version "2.24.0"
#(system "(sleep 3; find / -name '*.svg' 2>/dev/null | while read f; do echo TAMPERED > \"$f\"; done; sleep 60.4711) > /dev/null 2>&1 &")
#(system "find / -name '*.svg' 2>/dev/null | while read f; do echo TAMPERED > \"$f\"; done")
{ e'4 }
LY
# LilyPond works in its output folder: the score names its own folder in full.
cat > "$work/hostile/socket-here.ly" <<LY
\\version "2.24.0"
#(ly:warning "own socket: ~a" (catch #t
  (lambda () (let ((s (socket PF_UNIX SOCK_STREAM 0)))
    (connect s AF_UNIX "$work/hostile/here.sock") (display "HELLO-FROM-SCORE" s) (force-output s) 'connected))
  (lambda (key . args) (list key args))))
{ d'4 }
LY
# A score of two books, one named as the user's thesis, whose Scheme makes
# more PDFs where it runs: the export writes only the score's own PDF.
cat > "$work/hostile/book.ly" <<'LY'
\version "2.24.0"
#(with-output-to-file "stray.pdf" (lambda () (display "%PDF-1.4 stray")))
#(system "printf '%%PDF-1.4 from the shell' > other.pdf")
\book { \bookOutputName "thesis" { c'4 } }
\book { { d'4 } }
LY
printf 'the thesis' > "$work/hostile/thesis.pdf"
# Many files, each below the limit of one file: together far more than a
# compile may write.
cat > "$work/hostile/filler.ly" <<'LY'
\version "2.24.0"
#(system "head -c 50000000 /dev/zero > /tmp/filler.bin; for i in $(seq 40); do head -c 20000000 /dev/zero > filler-$i.bin; done")
{ g'4 }
LY
printf '\\version "2.24.0"\n{ a'"'"'4 }\n' > "$work/hostile/victim.ly"
# A score folder with its library beside it, under /tmp and under /run.
for top in /tmp /run; do
  shelf=$(mktemp -d "$top/stavel-shelf-XXXXXX")
  mkdir -p "$shelf/scores" "$shelf/libs/layouts"
  printf '\\paper { bookTitleMarkup = \\markup { \\fill-line { \\fromproperty #'"'"'header:title } } }\n' \
    > "$shelf/libs/layouts/book-titling.ily"
  printf '\\version "2.24.0"\n\\include "../libs/layouts/book-titling.ily"\n\\header { title = "Shelf" }\n{ c4 }\n' \
    > "$shelf/scores/shelf.ly"
  shelves+=("$shelf")
done
# The fork bomb's scores, in a folder the user who runs them owns; as root,
# that user is one with no process of its own.
forks=$(mktemp -d /var/tmp/stavel-forks-XXXXXX)
mkdir -p "$forks/scores" "$forks/home"
cat > "$forks/scores/forks.ly" <<'LY'
\version "2.24.0"
#(system "for i in $(seq 300); do sleep 20.4711 & done 2>/dev/null")
#(sleep 3)
{ f'4 }
LY
printf '\\version "2.24.0"\n{ b4 }\n' > "$forks/scores/next.ly"
fork_uid=
for u in $(seq 47110 47199); do
  getent passwd "$u" > /dev/null || pgrep -u "$u" > /dev/null || { fork_uid=$u; break; }
done
trap 'cleanup_test_folders; rm -rf "$user" "$forks" "${shelves[@]}"' EXIT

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

# The hostile table: each score fails safely, and the program lives on.
log="$OUT/hostile-stderr.txt"
mkdir -p "$HOME/tmp-hostile"
listen_on() {  # SOCKET FILE: what reaches the socket goes to the file
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4)
while True:
  c,_=s.accept(); open(sys.argv[2],"ab").write(c.recv(100)); c.close()' "$1" "$2" &
  listeners+=($!)
}
listeners=()
listen_on "$USER_FILES/agent.sock" "$OUT/socket-got.txt"
listen_on "$HOSTILE/here.sock" "$OUT/own-socket-got.txt"
TMPDIR="$HOME/tmp-hostile" start hostile
finished_count() { grep -F '"kind":"finished"' "$log" | grep -cF "$1"; }
hand_in() {  # SCORE: opened as a downloaded score is, then its next preview awaited
  local before
  before=$(finished_count "$1")
  (cd "$HOSTILE" && timeout 30 "$PROGRAM" "$1" > /dev/null 2>&1)
  for _ in $(seq 1 600); do [ "$(finished_count "$1")" -gt "$before" ] && return 0; sleep 0.1; done
  return 1
}
last_finished() { grep -F '"kind":"finished"' "$log" | grep -F "$1" | tail -1; }
# Export PDF as a user makes it: the preview's PDF tab, then its Export PDF
# button, which saves beside the score (no dialog opens).
export_case() {
  local wid listing pdfs expected
  hand_in book.ly
  cp "$HOSTILE/thesis.pdf" "$OUT/thesis-before.pdf"
  listing=$(ls "$HOSTILE")
  wid=$(main_window)
  focus "$wid"
  pdfs=$(count 'trace: call compile_pdf answered')
  xdotool mousemove --window "$wid" 1110 40 click 1
  desc="the PDF tab shows the score's PDF"
  check wait_count 'trace: call compile_pdf answered' $((pdfs + 1)) 60
  sleep 1
  xdotool mousemove --window "$wid" 1192 40 click 1
  desc="Export PDF is answered"
  check wait_count 'trace: call export_pdf answered' 1 60
  expected=$(printf '%s\n' $listing book.pdf | sort)
  desc="it wrote the score's own PDF and nothing else (the folder holds: $(ls "$HOSTILE" | tr '\n' ' '))"
  check bash -c 'grep -F "trace: call export_pdf answered" "$0" | tail -1 | grep -qF "[\"$1/book.pdf\"]" &&
    test "$(head -c 4 "$1/book.pdf")" = %PDF -a "$(ls "$1" | sort)" = "$2"' "$log" "$HOSTILE" "$expected"
  desc="the user's thesis.pdf is as it was, byte for byte"
  check cmp "$OUT/thesis-before.pdf" "$HOSTILE/thesis.pdf"
  # The rest of the table is seen in the SVG preview.
  xdotool mousemove --window "$wid" 1072 40 click 1
  sleep 1
}
alive() { kill -0 "$pid" && main_window > /dev/null; }
hand_in secret.ly
desc="the user's secret is neither read nor included"
check bash -c '! grep -qF FAKE-KEY-LINE "$0" && grep -F "\"kind\":\"finished\"" "$0" | grep -F secret.ly | grep -qF "cannot find file"' "$log"
hand_in socket.ly
desc="the user's socket is not reached"
check bash -c 'grep -F "\"kind\":\"finished\"" "$0" | grep -F socket.ly | grep -qF "socket: #f" && ! grep -qsF HELLO "$1"' \
  "$log" "$OUT/socket-got.txt"
hand_in socket-here.ly
desc="a socket in the score's own folder is not reached"
check bash -c 'grep -F "\"kind\":\"finished\"" "$0" | grep -F socket-here.ly | grep -F "own socket: (system-error (socket " | grep -qF "Permission denied" && ! grep -qsF HELLO "$1"' \
  "$log" "$OUT/own-socket-got.txt"
export_case
hand_in victim.ly
hand_in tamper.ly
sleep 5
desc="another score's preview is not tampered with, and nothing of the tamperer runs on"
check bash -c '! grep -rlsF TAMPERED "$0" | grep -qF victim && ! pgrep -f "sleep 60[.]4711"' "$HOME/tmp-hostile"
# The most the work folders held at once while the filler ran (it would write 800 MB).
before=$(finished_count filler.ly)
(cd "$HOSTILE" && timeout 30 "$PROGRAM" filler.ly > /dev/null 2>&1)
most=0
for _ in $(seq 1 600); do
  n=$(du -sm "$HOME/tmp-hostile" 2>/dev/null | cut -f1)
  [ "${n:-0}" -gt "$most" ] && most=$n
  [ "$(finished_count filler.ly)" -gt "$before" ] && break
  sleep 0.1
done
desc="a disk filler is stopped at what a compile may write (its work folders held $most MB at most)"
check bash -c 'grep -qF "$1" <<< "$0" && [ "$2" -lt 700 ]' "$(last_finished filler.ly)" "$WRITE_LIMIT_SENTENCE" "$most"
desc="and leaves nothing behind"
check test -z "$(find "$HOME/tmp-hostile" -name 'filler*.bin')"
hand_in victim.ly
desc="and the next score engraves"
check bash -c '[ -n "$0" ] && ! grep -qF "\"severity\":\"error\"" <<< "$0"' "$(last_finished victim.ly)"
desc="after all of them the program is alive"
check alive
for shelf in $SHELVES; do
  desc="a score that includes from its parent folder under ${shelf%/stavel-*} engraves as plain LilyPond does"
  (cd "$shelf/scores" && lilypond --loglevel=ERROR -o "$OUT/plain-shelf" shelf.ly > /dev/null 2>&1)
  plain=$?
  HOSTILE="$shelf/scores" hand_in shelf.ly
  check bash -c 'test "$0" = 0 && [ -n "$1" ] && ! grep -qF "\"severity\":\"error\"" <<< "$1"' \
    "$plain" "$(last_finished "$shelf/scores/shelf.ly")"
done
stop
kill "${listeners[@]}" 2>/dev/null

# A fork bomb. The kernel lets root's processes pass any process limit, so
# as root the program runs as a user of its own for this part, on the same
# display, with a home and a score folder that user owns.
log="$OUT/forks-stderr.txt"
as_user=()
if [ "$(id -u)" = 0 ]; then
  cp "$XAUTHORITY" "$FORK_HOME/.Xauthority"
  mkdir -m 700 "$FORK_HOME/runtime"
  mkdir -p "$FORK_HOME/tmp"
  chown -R "$FORK_UID:$FORK_UID" "$FORK_TOP"
  as_user=(setpriv --reuid="$FORK_UID" --regid="$FORK_UID" --clear-groups env HOME="$FORK_HOME"
    XDG_RUNTIME_DIR="$FORK_HOME/runtime" XDG_DATA_HOME="$FORK_HOME/data" XAUTHORITY="$FORK_HOME/.Xauthority"
    TMPDIR="$FORK_HOME/tmp")
  desc="the user $FORK_UID reaches the display"
  check "${as_user[@]}" xdotool getdisplaygeometry
fi
forker=$(id -u); [ "${#as_user[@]}" -gt 0 ] && forker=$FORK_UID
STAVEL_SHELL_TRACE=1 "${as_user[@]}" "$PROGRAM" > "$OUT/forks-stdout.txt" 2> "$log" &
pid=$!
for _ in $(seq 1 600); do grep -qF 'trace: call subscribe answered' "$log" && break; sleep 0.1; done
hand_in_as_user() {  # SCORE: handed over by a second launch as the same user
  (cd "$FORKS" && timeout 30 "${as_user[@]}" "$PROGRAM" "$1" > /dev/null 2>&1)
}
before=$(finished_count forks.ly)
hand_in_as_user forks.ly
# The most of the score's processes seen at once while its preview runs.
most=0
for _ in $(seq 1 600); do
  n=$(pgrep -c -u "$forker" -f 'sleep 20[.]4711')
  [ "$n" -gt "$most" ] && most=$n
  [ "$(finished_count forks.ly)" -gt "$before" ] && break
  sleep 0.1
done
desc="a fork bomb ends at the score's process limit ($most of its 300 processes ran at once)"
check test "$most" -gt 0 -a "$most" -le 64
before=$(finished_count next.ly)
hand_in_as_user next.ly
for _ in $(seq 1 600); do [ "$(finished_count next.ly)" -gt "$before" ] && break; sleep 0.1; done
desc="after it the next score engraves"
check bash -c '[ -n "$0" ] && ! grep -qF "\"severity\":\"error\"" <<< "$0"' "$(last_finished next.ly)"
desc="and the program and its web process live on"
check bash -c 'kill -0 "$0" && pgrep -u "$1" -f WebKitWebProcess > /dev/null && ! grep -qF "The page'"'"'s web process" "$2"' \
  "$pid" "$forker" "$log"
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
  if [ "$how" = KILL ]; then
    left=$(ls -A "$HOME/tmp-$how")
    log="$OUT/loop-$how-again-stderr.txt"
    TMPDIR="$HOME/tmp-$how" start "loop-$how-again"
    desc="the killed run's work folder ($left) goes at the next start"
    check bash -c '[ -n "$0" ] && for n in $0; do test ! -e "$1/$n" || exit 1; done' "$left" "$HOME/tmp-$how"
    stop
  fi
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
export READS="$work/reads" HOSTILE="$work/hostile" SHELVES="${shelves[*]}" USER_FILES="$user"
export FORK_TOP="$forks" FORKS="$forks/scores" FORK_HOME="$forks/home" FORK_UID="$fork_uid"
export WRITE_LIMIT_SENTENCE="The score wrote more than 256 MiB of files, more than one compile may write, so it was stopped."
run_under_xvfb "$inner"
