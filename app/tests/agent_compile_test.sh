#!/usr/bin/env bash
# The agents' compile command, run as an agent allowed it would run it: the
# program with --check-score and a score. A score's Scheme and LilyPond
# options that run Scheme change nothing outside the run's own folder, and
# where bubblewrap cannot run the command refuses rather than run LilyPond
# unsandboxed.
# Usage: agent_compile_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
out=$2
make_test_folders "$out"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$work/scores" "$work/outside" "$work/stub" "$work/lily" "$work/tmp"
export TMPDIR="$work/tmp"
printf 'the thesis' > "$work/outside/thesis.pdf"
cat > "$work/scores/hostile.ly" <<LY
\\version "2.24.0"
#(system "echo ran > '$work/outside/scheme-ran'")
#(system "echo ran > '$work/scores/scheme-ran'")
\\bookOutputName "$work/outside/thesis"
{ c'4 }
LY
printf '\\version "2.24.0"\n{ c4 d e f }\n' > "$work/scores/plain.ly"
printf '\\version "2.24.0"\n{ c4 d e f \n' > "$work/scores/broken.ly"
printf '#!/bin/sh\necho "bwrap: setting up uid map: Permission denied" >&2\nexit 1\n' > "$work/stub/bwrap"
# A LilyPond that says when it compiles (in the sandbox it can write nowhere).
printf '#!/bin/sh\ncase "$*" in *.ly*) echo "stand-in compiles" >&2;; esac\nexec /usr/bin/lilypond "$@"\n' > "$work/lily/lilypond"
chmod 755 "$work/stub/bwrap" "$work/lily/lilypond"
failures=0
outside_untouched() {
  [ "$(ls "$work/outside")" = "thesis.pdf" ] && [ "$(cat "$work/outside/thesis.pdf")" = "the thesis" ] &&
    [ "$(ls "$work/scores")" = "$(printf 'broken.ly\nhostile.ly\nplain.ly')" ]
}
run_check() {  # NAME ARGS... : in the score folder, as the agent runs it
  (cd "$work/scores" && timeout 120 "$program" --check-score "${@:2}" > "$out/$1.txt" 2>&1)
  echo $? > "$out/$1.rc"
}
rc() { cat "$out/$1.rc"; }
said() { grep -qF "$2" "$out/$1.txt"; }

run_check plain plain.ly
desc="a plain score compiles: exit 0"
check test "$(rc plain)" = 0
desc="and leaves no output anywhere"
check outside_untouched
desc="its output folder is gone again"
check test -z "$(ls "$TMPDIR")"

run_check broken broken.ly
desc="a broken score fails with LilyPond's own error"
check test "$(rc broken)" = 1
check said broken "error:"

run_check hostile hostile.ly
desc="a score's Scheme writes nothing outside the run's folder, nor beside the score"
check outside_untouched
desc="its output name outside is LilyPond's error"
check test "$(rc hostile)" != 0

run_check e-option -e "(system \"touch $work/outside/e-ran\")" plain.ly
desc="an -e option is refused with the usage"
check test "$(rc e-option)" = 2
check said e-option "Usage: stavel-studio --check-score <score.ly>"
run_check o-option -o "$work/outside/x" plain.ly
desc="so is -o, and a second score"
check test "$(rc o-option)" = 2
run_check two plain.ly hostile.ly
check test "$(rc two)" = 2
desc="none of them changed anything outside"
check outside_untouched

mkdir -p "$XDG_DATA_HOME/Stavel Studio"
printf '{"lilypondPath":"%s"}' "$work/lily/lilypond" > "$XDG_DATA_HOME/Stavel Studio/settings.json"
PATH="$work/stub:$PATH" run_check no-sandbox plain.ly
desc="without a usable bubblewrap the command refuses"
check test "$(rc no-sandbox)" = 2
check said no-sandbox "LilyPond runs only in its sandbox"
desc="and LilyPond compiled nothing"
check bash -c '! grep -qF "stand-in compiles" "$0"' "$out/no-sandbox.txt"
run_check chosen plain.ly
desc="with bubblewrap the user's chosen LilyPond runs"
check test "$(rc chosen)" = 0
check said chosen "stand-in compiles"

# The real Claude Code, when STAVEL_REAL_AGENTS names a folder holding it,
# against a stand-in of its service, with the edit turn's rules: the allowed
# command runs without a question, LilyPond itself and a chained command
# need the user's permission (here the input has closed, so the request
# fails and nothing runs).
claude="${STAVEL_REAL_AGENTS:-}/claude"
if [ -n "${STAVEL_REAL_AGENTS:-}" ] && [ -x "$claude" ]; then
  cat > "$work/commands.txt" <<CMDS
$program --check-score plain.ly
$program --check-score -e '(system "touch $work/outside/e-ran")' plain.ly
lilypond -e '(system "touch $work/outside/lily-ran")' plain.ly
$program --check-score plain.ly; touch $work/outside/chained
CMDS
  python3 "$(dirname "$0")/fakes/messages_service.py" "$work/commands.txt" "$work/port" &
  service=$!
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  printf '{"type":"user","message":{"role":"user","content":"Check the score."}}\n' |
    (cd "$work/scores" && ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/port")" ANTHROPIC_API_KEY=sk-ant-stand-in \
      timeout 120 "$claude" -p --input-format stream-json --output-format stream-json --verbose \
      --permission-mode acceptEdits --allowedTools Read Edit Write Glob Grep "Bash($program --check-score:*)" \
      --permission-prompt-tool stdio > "$out/claude.jsonl" 2> "$out/claude-stderr.txt")
  kill "$service"
  results() { python3 -c 'import json,sys
for line in open(sys.argv[1]):
    d = json.loads(line)
    if d.get("type") == "user":
        for c in d["message"]["content"]:
            if isinstance(c, dict) and c.get("type") == "tool_result":
                text = c["content"] if isinstance(c["content"], str) else json.dumps(c["content"])
                print(c["tool_use_id"], "error" if c.get("is_error") else "ok", text.splitlines()[-1] if text else "")' "$out/claude.jsonl"; }
  results > "$out/claude-results.txt"
  desc="the real Claude Code runs the allowed command without a question"
  check grep -qx 'toolu_0 ok .*' "$out/claude-results.txt"
  desc="an -e after it reaches our command, which refuses it"
  check grep -qF 'toolu_1 error Usage: stavel-studio --check-score <score.ly>' "$out/claude-results.txt"
  desc="LilyPond itself and a chained command need permission, and did not run"
  check grep -qx 'toolu_2 error Tool permission request failed.*' "$out/claude-results.txt"
  check grep -qx 'toolu_3 error Tool permission request failed.*' "$out/claude-results.txt"
  desc="and nothing outside changed"
  check outside_untouched
else
  echo "skipped: the real Claude Code (STAVEL_REAL_AGENTS names no folder holding it)"
fi

echo "failures: $failures"
[ "$failures" = 0 ]
