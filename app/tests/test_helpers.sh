# Sourced by the shell tests.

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
# (terminated after 30 s; killed 10 s later, as one held by a dialog ignores TERM).
quit_program() {
  xdotool key ctrl+q
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  fi
  wait "$pid"
}
