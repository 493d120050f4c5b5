#!/usr/bin/env bash
# The real Claude Code and Codex in the agents panel of the real window, as a
# user meets them just after installing them: in a fresh home, found in
# ~/.local/bin, not logged in. Agent setup says so with the step to take; a
# message to either gets one entry, the agent's own line and how to log in.
# After "logging in" (a key and the address of a stand-in service) the same
# Claude chat's next turn is answered and carries the opening instructions.
# Codex logged in with a key but its service unreachable ends the turn by
# itself with one entry. Skipped (77) unless STAVEL_REAL_AGENTS names a
# folder holding `claude` and `codex`.
# Usage: agents_window_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
real=${STAVEL_REAL_AGENTS:-}
if [ -z "$real" ] || [ ! -x "$real/claude" ] || [ ! -x "$real/codex" ]; then
  echo "skipped: STAVEL_REAL_AGENTS names no folder holding the real claude and codex"
  exit 77
fi
make_test_folders "$out"
mkdir -p "$work/scores" "$work/home/.local/bin" "$work/service"
printf '\\version "2.24.0"\n{ c4 d e f }\n' > "$work/scores/a.ly"
ln -s "$real/claude" "$work/home/.local/bin/claude"
ln -s "$real/codex" "$work/home/.local/bin/codex"
# No login of the machine's own reaches the programs, and on a machine with a
# network Claude Code does not replace the tested version with a newer one.
unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_BASE_URL CLAUDE_CONFIG_DIR CODEX_HOME CODEX_API_KEY \
  OPENAI_API_KEY OPENAI_BASE_URL
export DISABLE_AUTOUPDATER=1

# The stand-in of Claude's service: it answers "Checked." and logs what it was sent.
: > "$work/service/commands.txt"
python3 "$(dirname "$0")/fakes/messages_service.py" "$work/service/commands.txt" "$work/service/port" \
  "$work/service/requests" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/service/port" ] && break; sleep 0.1; done
[ -s "$work/service/port" ] || { echo "FAILED: the stand-in service starts"; exit 1; }
# Codex's service: a loopback port nobody listens on, so offline even on a machine with a network.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
give_up() { ! kill -0 "$pid" 2>/dev/null; }
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.5; }
shot() { import -window "$wid" "$OUT/$1.png" 2>/dev/null; }
# The chat events the page ran, and what the chat showed of them besides the user's messages.
events() { grep -F 'trace: script ran: window.__stavelChannel(' "$log" | grep -F "\"chatId\":\"$1\""; }
shown() {  # CHAT: "role: text" for each entry that is not the user's
  events "$1" | python3 -c 'import json, sys
for line in sys.stdin:
    line = line.rstrip()
    event = json.loads(line[line.index("{", line.index("__stavelChannel(")):line.rindex(")")])["event"]
    if event["kind"] == "entry" and event["entry"]["role"] != "user":
        print(event["entry"]["role"] + ": " + event["entry"]["text"])'
}
replies() { events "$1" | grep -F '"kind":"entry"' | grep -vcF '"entry":{"role":"user"'; }
turns_ended() { events "$1" | grep -cF '"running":false'; }
more_ended() { [ "$(turns_ended "$1")" -gt "$2" ]; }
sends() { count 'trace: call chat_send answered'; }
more_sends() { [ "$(sends)" -gt "$1" ]; }
last_chat() { grep -F 'trace: call chat_send answered' "$log" | tail -1 | sed 's/.*{"ok":"\([^"]*\)"}.*/\1/'; }
sent_to() {  # AGENT TEXT: the last message sent started a chat with AGENT
  grep -F 'trace: call chat_send with' "$log" | tail -1 | sed 's/^trace: call chat_send with //' |
    python3 -c 'import json, sys
message = json.load(sys.stdin)["message"]
sys.exit(0 if message.get("agent") == sys.argv[1] and message.get("text") == sys.argv[2] else 1)' "$1" "$2"
}
# Types a message into the panel's box and sends it with Return, then waits
# for its turn to end; sets chat and turn_started.
send() {  # TEXT [SECONDS]
  local before earlier
  before=$(sends)
  click 118 686
  xdotool type --delay 40 "$1"
  xdotool key Return
  until_true 30 more_sends "$before" || return 1
  chat=$(last_chat)
  turn_started=$SECONDS
  # The chat's earlier turns: one for each message that named it (this one
  # among them), which leaves out the first, which named none.
  earlier=$(grep -F 'trace: call chat_send with' "$log" | grep -cF "\"chatId\":\"$chat\"")
  until_true "${2:-90}" more_ended "$chat" "$earlier"
}
# The last setup answer says AGENT is found in ~/.local/bin, installed, not logged in, with the step.
setup_says() {  # AGENT LOGIN-COMMAND
  grep -F 'trace: call agent_status answered' "$log" | tail -1 | sed 's/^trace: call agent_status answered //' |
    python3 -c 'import json, os, sys
agent, login = sys.argv[1:3]
status = next(s for s in json.load(sys.stdin)["ok"] if s["id"] == agent)
name = {"claude": "Claude Code", "codex": "Codex"}[agent]
want = name + " " + str(status.get("version")) + " is installed, not logged in. To log in, run `" + login + "` in a terminal."
ok = status["state"] == "ready" and status["path"] == os.environ["HOME"] + "/.local/bin/" + agent and status["message"] == want
print(status["message"])
sys.exit(0 if ok else 1)' "$1" "$2"
}
framed() {  # the service's first request of the turn: the opening instructions, then the message TEXT
  python3 -c 'import json, sys
first = json.loads(open(sys.argv[1], encoding="utf-8").readline())[0]
content = first["content"] if isinstance(first["content"], list) else [{"type": "text", "text": first["content"]}]
texts = [c["text"] for c in content if c.get("type") == "text"]
framing = [i for i, t in enumerate(texts) if t.startswith("<stavel-studio>\nYou are working inside Stavel Studio")]
asked = [i for i, t in enumerate(texts) if t.rstrip().endswith(sys.argv[2])]
sys.exit(0 if framing and asked and framing[0] <= asked[-1] else 1)' "$SERVICE/requests" "$1"
}
# A first message to AGENT, not logged in: its turn ends with one entry, SHOWN.
not_logged_in() {  # AGENT TEXT SHOWN
  desc="a message to $1, not logged in, ends its turn"
  check send "$2"
  shot "$1-not-logged-in"
  desc="the chat went to $1"
  check sent_to "$1" "$2"
  desc="$1's chat shows one entry: its own line and how to log in, in a terminal"
  check test "$(shown "$chat")" = "$3"
}
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
no_agent_running() {
  local p
  for p in $(descendants "$pid"); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in claude* | codex* | node) return 1 ;; esac
  done
}

start_with_score "$SCORES/a.ly"
wid=$(main_window)
focus "$wid"
desc="the page asks for the agents' setup at start"
check wait_count 'trace: call agent_status answered' 1 60

# Agent setup: open its fold, scroll to the end and press Check Again.
click 70 761
xdotool mousemove --window "$wid" 120 600 click --repeat 10 --delay 50 5
sleep 0.5
click 48 761
desc="Check Again asks for the setup once more"
check wait_count 'trace: call agent_status answered' 2 60
shot setup
desc="agent setup: Claude Code is installed, not logged in, and how to log in"
check setup_says claude 'claude auth login'
desc="agent setup: Codex is installed, not logged in, and how to log in"
check setup_says codex 'codex login'
click 70 413

# Claude Code, not logged in: the panel's first chat, with its default agent.
not_logged_in claude 'Hello' "error: Not logged in · Please run /login
To log in, run \`claude auth login\` in a terminal, then send your message again."
claude=$chat

# "Logging in": a key and the stand-in's address in Claude's own settings file.
mkdir -p "$HOME/.claude"
printf '{"env":{"ANTHROPIC_API_KEY":"sk-ant-stand-in","ANTHROPIC_BASE_URL":"http://127.0.0.1:%s"}}\n' \
  "$SERVICE_PORT" > "$HOME/.claude/settings.json"
desc="after logging in, the same chat's next message ends its turn"
check send 'Again'
shot claude-logged-in
desc="in the same chat, answered"
check test "$chat" = "$claude"
check test "$(shown "$claude" | tail -1)" = "agent: Checked."
desc="the service got that turn with the opening instructions before the message"
check framed 'Again'

# Codex, not logged in: back to the list, a new chat with Codex.
click 38 444
click 95 445
xdotool key Down Return
sleep 0.5
# Its own line, not the backtrace after it.
not_logged_in codex 'Hello Codex' "error: Codex ended unexpectedly (exit code 1).
Error: Not logged in. Run \`codex login\` or set CODEX_API_KEY.
To log in, run \`codex login\` in a terminal, then send your message again."
codex=$chat

# Logged in with a key, as in a terminal, but its service cannot be reached.
printf 'sk-stand-in' | "$HOME/.local/bin/codex" login --with-api-key > "$OUT/codex-login.txt" 2>&1
printf 'openai_base_url = "http://127.0.0.1:%s/v1"\n' "$CLOSED_PORT" > "$HOME/.codex/config.toml"
desc="offline, Codex's turn ends by itself"
check send 'Hello offline' 120
echo "the offline turn ended after $((SECONDS - turn_started)) s"
shot codex-offline
desc="with one more entry: Codex cannot reach its service"
check test "$(replies "$codex")" = 2
check grep -qF 'error: Codex cannot reach its service (Reconnecting' <<< "$(shown "$codex" | tail -1)"
desc="nobody pressed Stop"
check test "$(count 'trace: call chat_stop')" = 0
desc="and no agent program is left running"
check until_true 10 no_agent_running

focus "$wid"
quit_program
code=$?
desc="Quit ends the program cleanly"
check test "$code" = 0
[ "$failures" -eq 0 ] || { echo "--- program's standard error"; tail -n 60 "$log"; }
exit $((failures > 0))
INNER
)

export PROGRAM="$program" OUT="$out" SCORES="$work/scores" SERVICE="$work/service"
export SERVICE_PORT="$(cat "$work/service/port")" CLOSED_PORT="$closed_port"
run_under_xvfb "$inner"
