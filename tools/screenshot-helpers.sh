# Sourced by the screenshot scripts: once by the script itself, then again by
# its part that runs under Xvfb.

# PROGRAM and OUTPUT from the script's arguments (by default the build's
# program and build/NAME), and WORK, a temporary folder with a private runtime
# folder and a home, removed on exit.
# Usage: screenshot_setup NAME "$@"
screenshot_setup() {
  local here
  here=$(cd "$(dirname "$0")/.." && pwd)
  PROGRAM=${2:-$here/build/app/stavel-studio}
  OUTPUT=$(realpath -m "${3:-$here/build/$1}")
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  mkdir -m 700 "$WORK/runtime"
  mkdir -p "$WORK/home"
}

# Runs the script INNER in a bash under Xvfb, with the home and runtime folder of WORK.
run_under_xvfb() {
  export PROGRAM OUTPUT WORK HELPERS="${BASH_SOURCE[0]}"
  export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" XDG_DATA_HOME="$WORK/home/data"
  xvfb-run -a -s '-screen 0 1400x900x24' bash -c "source \"\$HELPERS\"; $1"
}

# Waits up to 10 s for the program's window and sets window; without one it
# shows what the program ($pid) said, ends it and fails.
wait_window() {
  window=
  for _ in $(seq 1 100); do
    window=$(xdotool search --onlyvisible --name "Stavel Studio" 2>/dev/null | head -n 1)
    [ -n "$window" ] && return 0
    sleep 0.1
  done
  echo "no window; the program said:"; cat "$WORK/stderr.txt"; kill "$pid"; return 1
}

# Writes the whole screen as the PNG FILE.
shot() {
  local convert=convert
  [ -x /usr/bin/convert ] && convert=/usr/bin/convert
  xwd -root -silent > "$WORK/screen.xwd" && "$convert" "xwd:$WORK/screen.xwd" "$1"
}
