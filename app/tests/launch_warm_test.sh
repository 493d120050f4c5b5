#!/usr/bin/env bash
# Runs the real program under Xvfb with a 32-bar score named on the command
# line: its warm worker starts at launch, before the page first asks for
# LilyPond's status, and that worker serves the score's first preview. Also
# prints, for reading, how long launch to the first preview took.
# Usage: launch_warm_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
mkdir -p "$work/scores"
{
  printf '\\version "2.24.0"\n\\score {\n  \\new Staff \\relative c'"'"' {\n    \\time 4/4\n'
  printf '    \\repeat unfold 8 { c4 d e f | g8 a b c b4 a | g f e d | c2 r4 c | }\n'
  printf '    c2 r2 \\bar "|."\n  }\n  \\layout { }\n  \\midi { }\n}\n'
} > "$work/scores/score.ly"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
finished() { grep -F '"kind":"finished"' "$log" | grep -qF "$SCORES/score.ly"; }
wait_finished() { for _ in $(seq 1 1200); do finished && return 0; sleep 0.1; done; return 1; }
# The line number of the first line holding $1; empty when there is none.
first_line() { grep -nF -- "$1" "$log" | head -1 | cut -d: -f1; }

launched=$(date +%s%N)
(cd "$SCORES" && STAVEL_SHELL_TRACE=1 exec "$PROGRAM" score.ly > "$OUT/stdout.txt" 2> "$log") &
pid=$!
desc="the named score's first preview finishes"
check wait_finished
echo "launch to the first finished preview: $((($(date +%s%N) - launched) / 1000000)) ms (not checked)"

workers=$(grep -oE 'trace: warm worker [0-9]+ started' "$log" | awk '{print $4}')
desc="one warm worker started"
check test "$(printf '%s\n' $workers | grep -c .)" = 1
started=$(first_line 'trace: warm worker ')
asked=$(first_line 'trace: call lilypond_status with')
desc="it started before the page asked for LilyPond's status"
check test -n "$started" -a -n "$asked" -a "${started:-0}" -lt "${asked:-0}"
served=$(first_line "trace: warm worker $workers answered request 1")
preview=$(grep -nF '"kind":"finished"' "$log" | grep -F "$SCORES/score.ly" | head -1 | cut -d: -f1)
desc="that worker answered the first preview's request"
check test -n "$served" -a -n "$preview" -a "${served:-0}" -lt "${preview:-0}"
desc="the first preview brought no notice about acceleration"
check bash -c "! grep -F '\"kind\":\"finished\"' '$log' | head -1 | grep -qF 'Accelerated compile failed'"

for _ in $(seq 1 100); do [ -n "$(main_window)" ] && break; sleep 0.1; done
focus "$(main_window)"
quit_program
code=$?
desc="Quit ends the process with 0"
check test "$code" = 0
[ "$failures" -gt 0 ] && { echo "--- program's standard error"; cat "$log"; }
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores"
run_under_xvfb "$inner"
