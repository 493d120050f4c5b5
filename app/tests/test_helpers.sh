# Sourced by the shell tests, and by their part that runs under Xvfb.

# OUT made anew, and work: a temporary folder with a private runtime folder
# and a home, removed on exit together with the loopback server, if one was
# started.
make_test_folders() {  # OUT
  rm -rf "$1"
  mkdir -p "$1"
  work=$(mktemp -d)
  server_pid=
  trap 'cleanup_test_folders' EXIT
  mkdir -m 700 "$work/runtime"
  mkdir -p "$work/home"
}
cleanup_test_folders() { [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }

# Runs the test script INNER in a bash under Xvfb, with work's home and
# runtime folder and these helpers.
run_under_xvfb() {  # INNER
  export HELPERS="${BASH_SOURCE[0]}"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/data"
  # Xvfb has no GPU: WebKit would paint and composite with Mesa's software GL,
  # whose threads crash the page's web process now and then on a loaded
  # machine (a fault in the driver, not here). The page paints on the CPU.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
  xvfb-run -a -s '-screen 0 1400x900x24' bash -c "source \"\$HELPERS\"; $1"
}

# Runs a check named by $desc and counts it in failures when it fails.
check() { if "$@"; then echo "ok: $desc"; else echo "FAILED: $desc"; failures=$((failures + 1)); fi; }

main_window() { xdotool search --onlyvisible --name 'Stavel Studio$' 2>/dev/null | head -1; }
# With a window manager (when there is one), PROGRAM on the score $1, tracing
# into $log; sets pid.
start_on_score() {
  if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & fi
  STAVEL_SHELL_TRACE=1 "$PROGRAM" "$1" > "$OUT/stdout.txt" 2> "$log" &
  pid=$!
}
# With a window manager a window takes focus when activated; without one, by focus alone.
# --sync waits for good on a window that never takes focus: bounded.
focus() { [ -n "$1" ] && { timeout 10 xdotool windowactivate --sync "$1" 2>/dev/null || timeout 10 xdotool windowfocus --sync "$1" 2>/dev/null; }; }

# A test CA, a certificate for 127.0.0.1 and `openssl s_server -WWW` serving
# DIR/www; sets server_pid and port, and fails when the server does not start.
start_loopback_https() {
  local dir=$1
  (cd "$dir" && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' &&
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' &&
    printf 'subjectAltName=IP:127.0.0.1\n' > ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext) >/dev/null 2>&1
  (cd "$dir/www" && exec openssl s_server -accept 127.0.0.1:0 -WWW -cert ../server.pem -key ../server.key) >"$dir/server.log" 2>&1 </dev/null &
  server_pid=$!
  for _ in $(seq 1 100); do grep -q '^ACCEPT' "$dir/server.log" && break; sleep 0.1; done
  port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$dir/server.log")
  [[ -n $port ]] || { echo "FAILED: the loopback HTTPS server starts"; cat "$dir/server.log"; return 1; }
}

# Ctrl+Q to the focused window, then the exit status of the program $pid
# (terminated after 30 s, times $slow where a test sets it; killed 10 s later,
# as one held by a dialog ignores TERM).
quit_program() {
  xdotool key ctrl+q
  for _ in $(seq 1 $((300 * ${slow:-1}))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  fi
  wait "$pid"
}

# Waits that count seconds, not tries (under load one check takes longer than
# its pause), `slow` times longer where a test sets it. A test that knows when
# waiting is hopeless (the program died) defines give_up.
until_true() {  # seconds, command...
  local end=$((SECONDS + $1 * ${slow:-1})); shift
  while :; do
    "$@" && return 0
    { { declare -F give_up >/dev/null && give_up; } || [ "$SECONDS" -ge "$end" ]; } && return 1
    sleep 0.1
  done
}
count() { grep -cF -- "$1" "$log"; }  # pattern: lines of $log holding it
at_least() { [ "$(count "$1")" -ge "$2" ]; }
wait_count() { until_true "$3" at_least "$1" "$2"; }  # pattern, at least, seconds
