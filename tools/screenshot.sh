#!/usr/bin/env bash
# Takes a screenshot of the score workspace with an engraved preview: the
# program opens a small score under Xvfb, and once its preview has been
# engraved the whole screen is written as a PNG.
# Usage: tools/screenshot.sh [PROGRAM] [OUTPUT.png]
set -uo pipefail
source "$(dirname "$0")/screenshot-helpers.sh"
screenshot_setup screenshot.png "$@"
mkdir -p "$WORK/scores"
cat > "$WORK/scores/minuet.ly" <<'SCORE'
\version "2.24.0"
\header { title = "Minuet" }
\relative c'' {
  \time 3/4
  d4 g,8 a b c | d4 g, g | e' c8 d e fis | g4 g, g |
  c4 d8 c b a | b4 c8 b a g | fis4 g8 a b g | a2. |
}
SCORE

inner=$(cat <<'INNER'
set -uo pipefail
log="$WORK/stderr.txt"
STAVEL_SHELL_TRACE=1 "$PROGRAM" "$WORK/scores/minuet.ly" > "$WORK/stdout.txt" 2> "$log" &
pid=$!
engraved=0
for _ in $(seq 1 600); do
  if grep -q '"kind":"finished"' "$log" && grep -q '"pages":\["' "$log"; then engraved=1; break; fi
  sleep 0.1
done
sleep 2  # the page draws the new pages
shot "$OUTPUT"
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
if [ "$engraved" != 1 ]; then echo "the preview was not engraved; the program said:"; cat "$log"; exit 1; fi
echo "screenshot: $OUTPUT"
INNER
)
run_under_xvfb "$inner"
