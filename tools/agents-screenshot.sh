#!/usr/bin/env bash
# Takes a screenshot of the agents panel under Xvfb: a stand-in Claude Code
# program writes a file, answers and then asks to run a command; the shot is
# taken while its permission question is open.
# Usage: tools/agents-screenshot.sh [PROGRAM] [OUTPUT.png]
set -uo pipefail
source "$(dirname "$0")/screenshot-helpers.sh"
screenshot_setup agents-screenshot.png "$@"
mkdir -p "$WORK/home/data/Stavel Studio" "$WORK/scores" "$WORK/bin"
cat > "$WORK/scores/minuet.ly" <<'SCORE'
\version "2.24.0"
\header { title = "Minuet" }
\relative c'' {
  \time 3/4
  d4 g,8 a b c | d4 g, g | e' c8 d e fis | g4 g, g |
}
SCORE

# Speaks Claude Code's line protocol; keeps its question open until it is stopped.
# (printf: the shell's echo would turn the JSON's backslashes into escapes.)
cat > "$WORK/bin/claude" <<'AGENT'
#!/bin/sh
for arg in "$@"; do
if [ "$arg" = "--version" ]; then echo "2.0.0 (Claude Code)"; exit 0; fi
done
IFS= read -r prompt
echo '{"type":"system","subtype":"init","session_id":"shot-session"}'
printf '%s\n' '{"type":"assistant","message":{"content":[{"type":"text","text":"I will move the melody up a tone with `\\transpose c d`:\n```\n\\transpose c d { d4 g,8 a b c }\n```"}]}}'
echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"'"$PWD"'/minuet.ly"}}]}}'
echo '{"type":"control_request","request_id":"shot-ask","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"lilypond minuet.ly","description":"Check that the score compiles"},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"lilypond:*"}],"behavior":"allow","destination":"localSettings"}],"tool_use_id":"toolu_shot"}}'
cat > /dev/null
AGENT
chmod 755 "$WORK/bin/claude"
printf '{\n  "agents": {\n    "claude": {\n      "path": "%s"\n    }\n  }\n}\n' "$WORK/bin/claude" > "$WORK/home/data/Stavel Studio/settings.json"

inner=$(cat <<'INNER'
set -uo pipefail
"$PROGRAM" "$WORK/scores/minuet.ly" > "$WORK/stdout.txt" 2> "$WORK/stderr.txt" &
pid=$!
wait_window || exit 1
sleep 4  # the page loads and opens the score
eval "$(xdotool getwindowgeometry --shell "$window")"
# Into the editor's text, select it all, then Ctrl+Alt+I puts the cursor into the message box.
xdotool mousemove $((X + WIDTH / 2 - 150)) $((Y + 120)) click 1
sleep 0.5
xdotool key --clearmodifiers ctrl+a
sleep 0.3
xdotool key --clearmodifiers ctrl+alt+i
sleep 0.5
xdotool type --delay 20 "Transpose the melody up a tone"
xdotool key Return
sleep 3  # the agent answers and asks
# Drag the edge above the agents up, so that the whole chat shows.
# (Screen places: the window fills the screen's top left.)
xdotool mousemove 120 400 sleep 0.2 mousedown 1 sleep 0.2 mousemove 120 300 sleep 0.2 mousemove 120 130 sleep 0.2 mouseup 1
sleep 1
shot "$OUTPUT"
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
echo "screenshot: $OUTPUT"
INNER
)
run_under_xvfb "$inner"
