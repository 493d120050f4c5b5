#!/usr/bin/env bash
# Runs the real program under Xvfb with a window manager and the real X
# clipboard, filled by xclip as another program would: a PNG pasted with
# Ctrl+V into the chat box shows above it and goes with the message to a
# stand-in Claude Code, byte for byte; plain text still pastes as text, in the
# chat box and in the editor.
# Usage: clipboard_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
mkdir -p "$work/scores" "$work/home/.local/bin"
printf '\\version "2.24.0"\n{ c4 d e f }\n' > "$work/scores/a.ly"
# A colour the page itself never paints, so that the screen shows where the image is.
convert -size 40x30 xc:'#7b2d8e' "$work/shot.png"

# A stand-in Claude Code: keeps each prompt and a copy of each image the prompt names.
cat > "$work/home/.local/bin/claude" <<AGENT
#!/bin/sh
for arg in "\$@"; do
  case "\$arg" in
    --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
    --help) echo "Usage: claude [prompt]"; exit 0 ;;
  esac
done
IFS= read -r prompt
n=\$(( \$(ls "$out" | grep -c '^prompt-') + 1 ))
printf '%s\n' "\$prompt" > "$out/prompt-\$n.json"
k=0
# The attachment lines name the saved images; their folder's name holds a space.
printf '%s' "\$prompt" | grep -o '/[^"\\\\]*/chat-images/[^"\\\\]*' | sort -u > "$out/images-\$n.txt"
while IFS= read -r image; do
  k=\$((k + 1))
  cp "\$image" "$out/received-\$n-\$k.\${image##*.}"
done < "$out/images-\$n.txt"
echo '{"type":"system","subtype":"init","session_id":"clipboard-session"}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Seen '\$k' images"}]}}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"done"}'
cat > /dev/null
AGENT
chmod 755 "$work/home/.local/bin/claude"

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
owner=
give_up() { ! kill -0 "$pid" 2>/dev/null; }
# The clipboard's owner, as a screenshot tool or an image viewer would be.
offer() {  # TYPE FILE
  [ -n "$owner" ] && kill "$owner" 2>/dev/null
  xclip -quiet -selection clipboard -t "$1" -i "$2" > /dev/null 2>&1 &
  owner=$!
  until_true 10 bash -c '[ "$(xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -cx "$0")" = 1 ]' "$1"
}
# Pixels of the image's colour on the screen.
shown() { import -window root png:- 2>/dev/null | convert png:- -fill black +opaque '#7b2d8e' -fill white -opaque '#7b2d8e' -format '%[fx:round(mean*w*h)]' info:; }
shown_at_least() { [ "$(shown)" -ge "$1" ]; }
click_at() {  # X Y in the window
  local wid
  wid=$(main_window)
  focus "$wid"
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  sleep 0.5
}
# The chat box lies at the foot of the sidebar; the editor beside it.
click_chat_box() { click_at 117 $((HEIGHT - 135)); }
click_editor() { click_at 600 300; }
sends() { grep -F 'trace: call chat_send with' "$log"; }
turns_ended() { grep -F '"type":"chat"' "$log" | grep -F 'trace: script ran' | grep -cF '"running":false'; }
turns_ended_at_least() { [ "$(turns_ended)" -ge "$1" ]; }

start_with_score "$SCORES/a.ly"
desc="the stand-in Claude Code is ready"
check wait_count '"id":"claude","state":"ready"' 1 60
eval "$(xdotool getwindowgeometry --shell "$(main_window)")"
desc="before the paste no image is on the screen"
check test "$(shown)" = 0

offer image/png "$SHOT"
click_chat_box
xdotool key ctrl+v
desc="Ctrl+V in the chat box reads the clipboard's PNG"
check wait_count 'trace: call clipboard_image answered {"ok":{"mediaType":"image/png"' 1 20
desc="the pasted image shows above the message box"
check until_true 20 shown_at_least 1000
xdotool type --delay 30 'What is in this image?'
xdotool key Return
desc="the message goes out, and the agent gets the typed text"
check until_true 30 grep -qF 'What is in this image?' "$OUT/prompt-1.json"
desc="and the pasted image, byte for byte"
check until_true 30 cmp -s "$SHOT" "$OUT/received-1-1.png"
desc="the chat shows the sent image"
check wait_count 'trace: call chat_image answered {"ok":"' 1 30
desc="the turn ends"
check until_true 30 turns_ended_at_least 1

offer UTF8_STRING "$TEXT"
click_chat_box
xdotool key ctrl+v
sleep 1
xdotool key Return
desc="plain text pastes into the chat box as text and goes out without an image"
check until_true 30 bash -c 'grep -F "trace: call chat_send with" "$0" | grep -F "Transpose it up a tone" | grep -qvF "mediaType"' "$log"
desc="the agent gets the pasted text"
check until_true 30 grep -qF 'Transpose it up a tone' "$OUT/prompt-2.json"
desc="and no image"
check test -z "$(ls "$OUT" | grep '^received-2-')"
desc="a text paste does not read the clipboard's image"
check test "$(count 'trace: call clipboard_image with')" = 1
desc="the second turn ends"
check until_true 30 turns_ended_at_least 2

click_editor
xdotool key ctrl+End
xdotool key ctrl+v
desc="plain text pastes into the editor"
check until_true 30 bash -c 'grep -F "trace: call edited with" "$0" | grep -qF "Transpose it up a tone"' "$log"
xdotool key ctrl+s
desc="and Ctrl+S saves it"
check until_true 30 grep -qF 'Transpose it up a tone' "$SCORES/a.ly"

desc="the program lives"
check kill -0 "$pid"

[ -n "$owner" ] && kill "$owner" 2>/dev/null
focus "$(main_window)"
quit_program
desc="Quit ends the program"
check test "$?" = 0
[ "$failures" -eq 0 ] || { echo "--- program's standard error"; tail -n 60 "$log" | cut -c1-400; }
exit $((failures > 0))
INNER
)

printf 'Transpose it up a tone' > "$work/text.txt"
export PROGRAM="$program" OUT="$out" SCORES="$work/scores" SHOT="$work/shot.png" TEXT="$work/text.txt"
run_under_xvfb "$inner"
