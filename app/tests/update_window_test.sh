#!/usr/bin/env bash
# Runs the real program under Xvfb against a loopback HTTPS feed (a test CA, a
# test key). The default build, installed, and the update-test build run from
# its build folder print nothing about updates and have no "Check for
# Updates…" in their menu. Installed, the update-test build picks "Check for
# Updates…": the start-up check says nothing, a feed with nothing newer shows
# the up-to-date alert, a newer version shows its offer with the trimmed notes,
# which Escape does not answer and "Later" ends; "Install and Relaunch" with a
# signature that is none shows the update-failed alert. Then Quit ends the run
# with 0.
# The update-test executable alone takes its feed, key and CA from
# STAVEL_TEST_UPDATE_*; "installed" is a copy in a folder with the installer's
# marker.
# Usage: update_window_test.sh PROGRAM SIGN_TOOL VERSION OUTPUT_FOLDER DEFAULT_PROGRAM
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
program=$1
sign_tool=$2
version=$3
out=$4
default_program=$5
make_test_folders "$out"
mkdir -p "$work/www"
install_copy() {  # PROGRAM FOLDER
  mkdir -p "$2/bin" && cp "$1" "$2/bin/stavel-studio" && touch "$2/.stavel-install"
}
install_copy "$program" "$work/installed" || { echo "FAILED: the update-test program is copied"; exit 1; }
install_copy "$default_program" "$work/default" || { echo "FAILED: the default program is copied"; exit 1; }

pubkey=$("$sign_tool" keygen "$work") || { echo "FAILED: the test key pair is made"; exit 1; }
start_loopback_https "$work" || exit 1

inner=$(cat <<'INNER'
set -uo pipefail
log="$OUT/stderr.txt"
failures=0
wait_for() {  # pattern, count, seconds
  for _ in $(seq 1 $(($3 * 10))); do [ "$(grep -cF -- "$1" "$log")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
alive() { kill -0 "$pid" 2>/dev/null; }
# An alert has no title: the program's visible window without a name.
alert() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    [ -z "$(xdotool getwindowname "$w" 2>/dev/null)" ] && { echo "$w"; return; }
  done
}
wait_alert() { for _ in $(seq 1 300); do [ -n "$(alert)" ] && return 0; sleep 0.1; done; return 1; }
wait_no_alert() { for _ in $(seq 1 300); do [ -z "$(alert)" ] && return 0; sleep 0.1; done; return 1; }
# The Nth alert the program showed, field by field, as it traced it.
shown() { grep -F 'trace: alert shown ' "$log" | sed -n "$1p" | sed 's/^trace: alert shown //' | jq -c "$2"; }
answered() { grep -cF "trace: alert answered $1" "$log"; }
feed() {  # version notes
  jq -n --arg v "$1" --arg notes "$2" --arg url "https://127.0.0.1:$PORT/b.tar.gz" \
    '{version: $v, notes: $notes, platforms: {"linux-x86_64": {url: $url, signature: "unused"}}}' > "$WWW/latest.json"
}
# Stavel Studio > Check for Updates…, the menu's second item.
check_for_updates() {
  focus "$(main_window)"
  xdotool mousemove --window "$(main_window)" 40 12 click 1
  sleep 0.5
  xdotool key Down Down Return
}

start() {  # PROGRAM
  STAVEL_SHELL_TRACE=1 "$1" > "$OUT/stdout.txt" 2> "$log" &
  pid=$!
  for _ in $(seq 1 600); do [ -n "$(main_window)" ] && break; sleep 0.1; done
}
# Past the start-up check's pause nothing about updates is printed, and the
# menu's second item is Quit: picking it ends the program with 0.
no_updates() {  # PROGRAM LABEL
  start "$1"
  desc="$2: the window appears"
  check test -n "$(main_window)"
  sleep 5
  desc="$2: nothing about updates is printed"
  check test "$(grep -cE 'Check for Updates|update check' "$log")" = 0
  check_for_updates
  for _ in $(seq 1 300); do alive || break; sleep 0.1; done
  desc="$2: the menu has no Check for Updates…, so its second item quits"
  check bash -c '! kill -0 "$1" 2>/dev/null' _ "$pid"
  wait "$pid"
  code=$?
  check test "$code" = 0
  alive && kill -KILL "$pid"
  cp "$log" "$OUT/stderr-$3.txt"
}

if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & fi
feed 0.0.1 ""
no_updates "$DEFAULT" "the installed default build" default
no_updates "$PROGRAM" "the update-test build in its build folder" build-folder
start "$INSTALLED"
desc="the window appears"
check test -n "$(main_window)"
desc="the start-up check runs against the loopback feed and shows nothing"
check wait_for 'trace: start-up update check ended' 1 60
check test "$(grep -cF 'trace: alert shown' "$log")" = 0
sleep 1

check_for_updates
desc="Check for Updates… shows the up-to-date alert"
check wait_alert
check test "$(shown 1 .)" = "$(jq -cn --arg v "$VERSION" \
  '{buttons: ["OK"], informative: "Version \($v) is the newest.", message: "Stavel Studio is up to date."}')"
focus "$(alert)"
xdotool key Return
desc="OK closes it"
check wait_no_alert
check wait_for 'trace: manual update check ended' 1 30

feed 99.0.0 $'  Faster engraving.\n\n'
check_for_updates
desc="a newer version in the feed shows its offer with the notes trimmed"
check wait_alert
check test "$(shown 2 .)" = "$(jq -cn --arg v "$VERSION" \
  '{buttons: ["Install and Relaunch", "Later"], informative: "You have \($v).\n\nFaster engraving.", message: "Stavel Studio 99.0.0 is available."}')"
focus "$(alert)"
xdotool key Escape
sleep 1
desc="Escape does not answer the offer"
check test -n "$(alert)" -a "$(answered 0)" = 1
focus "$(alert)"
xdotool key Tab Return
desc="Later closes the offer and installs nothing"
check wait_no_alert
check wait_for 'trace: manual update check ended' 2 30
check test "$(answered 1)" = 1 -a "$(grep -cF 'trace: alert shown' "$log")" = 2

check_for_updates
desc="a later check offers the same version again"
check wait_for 'trace: alert shown' 3 30
check test "$(shown 3 .message)" = '"Stavel Studio 99.0.0 is available."'
sleep 0.5
focus "$(alert)"
xdotool key Return
desc="Install and Relaunch with a signature that is none shows why it cannot be updated"
check wait_for 'trace: alert shown' 4 30
check test "$(shown 4 .message)" = '"Stavel Studio could not be updated."'
informs() { shown 4 .informative | grep -qF "$1"; }
check informs 'not a minisign signature'
sleep 0.5
focus "$(alert)"
xdotool key Return
check wait_no_alert
desc="the program did not restart"
check alive

focus "$(main_window)"
quit_program
code=$?
desc="Quit ends the process with 0"
check test "$code" = 0
echo "--- program's standard error (lines shortened)"; cut -c1-300 "$log"
exit $((failures > 0))
INNER
)

export PROGRAM="$program" INSTALLED="$work/installed/bin/stavel-studio" DEFAULT="$work/default/bin/stavel-studio" OUT="$out" VERSION="$version" WWW="$work/www" PORT="$port" GSETTINGS_BACKEND=memory
export STAVEL_TEST_UPDATE_FEED="https://127.0.0.1:$port/latest.json" STAVEL_TEST_UPDATE_PUBKEY="$pubkey"
export STAVEL_TEST_UPDATE_CA_FILE="$work/ca.pem"
run_under_xvfb "$inner"
