#!/usr/bin/env bash
# Installs this build (version A) into a temporary prefix with `cmake --install`,
# serves version B's signed bundle from a loopback HTTPS server (a test CA and a
# test key), runs A's update and sees B start from the same place; then kills an
# update midway, while it downloads and while it unpacks, and sees A still
# whole and starting. Between them, hostile bundles are refused with A whole.
# Usage: update_install_test.sh BUILD_FOLDER SIGN_TOOL UPDATE_DRIVER
set -uo pipefail
source "$(dirname "$0")/test_helpers.sh"
build=$1
sign_tool=$2
driver=$3
work=$(mktemp -d)
server_pid=
trap cleanup_test_folders EXIT
failures=0

# Starts the installed program under Xvfb; it counts as started when it is still up after 8 s.
starts() {
  mkdir -p "$work/home" && mkdir -p -m 700 "$work/run"
  HOME=$work/home XDG_RUNTIME_DIR=$work/run timeout 8 xvfb-run -a "$1" >"$work/app.log" 2>&1
  [[ $? -eq 124 ]]
}

install_a() {
  rm -rf "$1"
  cmake --install "$build" --prefix "$1" >/dev/null
}

# Version B: A's folder with its release named, packed as the updater expects.
install_a "$work/b-prefix"
echo B > "$work/b-prefix/lib/stavel-studio/release"
mkdir -p "$work/www"
tar -czf "$work/www/b.tar.gz" -C "$work/b-prefix/lib/stavel-studio" .
head -c 150000000 /dev/urandom > "$work/b-prefix/lib/stavel-studio/padding"
tar -cf - -C "$work/b-prefix/lib/stavel-studio" . | gzip -1 > "$work/www/big.tar.gz"

# Without a key or a signature every step below would fail for that reason alone.
pubkey=$("$sign_tool" keygen "$work") || { echo "FAILED: the test key pair is made"; exit 1; }
sig=$("$sign_tool" sign "$work" "$work/www/b.tar.gz" "timestamp:1 file:b.tar.gz version:0.3.0") ||
  { echo "FAILED: B's bundle is signed"; exit 1; }
bigsig=$("$sign_tool" sign "$work" "$work/www/big.tar.gz" "timestamp:1 file:big.tar.gz version:0.3.0") ||
  { echo "FAILED: the large bundle is signed"; exit 1; }

start_loopback_https "$work" || exit 1
feed() {  # name url signature
  jq -n --arg url "$2" --arg sig "$3" \
    '{version: "0.3.0", notes: "B", platforms: {"linux-x86_64": {url: $url, signature: $sig}}}' > "$work/www/$1"
}
feed latest.json "https://127.0.0.1:$port/b.tar.gz" "$sig"
feed big.json "https://127.0.0.1:$port/big.tar.gz" "$bigsig"

# A full update.
prefix=$work/prefix
install_a "$prefix"
root=$prefix/lib/stavel-studio
desc="the install has its folder, launcher link, desktop entry and icon"
check test -x "$root/bin/stavel-studio" -a -L "$prefix/bin/stavel-studio" -a -f "$root/.stavel-install" \
  -a -f "$prefix/share/icons/hicolor/scalable/apps/org.stavel.studio.svg"
desc="the installed program takes no update source from the environment"
check bash -c '! grep -qaF STAVEL_TEST_UPDATE "$1"' _ "$root/bin/stavel-studio"
desc="the desktop entry takes files and LilyPond's type"
check grep -qx "Exec=\"$prefix/bin/stavel-studio\" %F" "$prefix/share/applications/org.stavel.studio.desktop"
check grep -qx 'MimeType=text/x-lilypond;' "$prefix/share/applications/org.stavel.studio.desktop"
desc="A's update installs B"
check "$driver" "https://127.0.0.1:$port/latest.json" "$pubkey" "$work/ca.pem" "$root" 0.2.0
desc="B is in the same place, with nothing left beside it"
check [ "$(cat "$root/release" 2>/dev/null)" = B -a "$(ls -A "$prefix/lib")" = stavel-studio ]
desc="B starts from the same launcher"
check starts "$prefix/bin/stavel-studio"

# Validly signed bundles that an install never holds, each refused with A whole
# and nothing written outside it. Each is a small tree (a stand-in program)
# with one hostile part.
install_a "$prefix"
tree() { find "$prefix" "$work/outside" -printf '%P %y %m %s %l\n' | sort; }
mkdir -p "$work/outside" && echo "the user's" > "$work/outside/notes.txt"
before=$(tree)
hostile() {  # NAME: a fresh tree in $work/h/NAME/top
  rm -rf "$work/h/$1" && mkdir -p "$work/h/$1/top/bin" && printf '#!/bin/sh\necho hostile\n' > "$work/h/$1/top/bin/stavel-studio"
  chmod 755 "$work/h/$1/top/bin/stavel-studio"
}
refused() {  # NAME: signs $work/h/NAME.tar.gz, offers it, and sees A untouched
  local s
  s=$("$sign_tool" sign "$work" "$work/h/$1.tar.gz" "timestamp:1 file:$1.tar.gz version:0.3.0")
  cp "$work/h/$1.tar.gz" "$work/www/$1.tar.gz"
  feed "$1.json" "https://127.0.0.1:$port/$1.tar.gz" "$s"
  "$driver" "https://127.0.0.1:$port/$1.json" "$pubkey" "$work/ca.pem" "$root" 0.2.0 >"$work/h/$1.out" 2>&1
  local code=$?
  echo "  $(cat "$work/h/$1.out")"
  desc="a bundle with $2 is refused as it should be"
  check [ "$code" != 0 ] && check grep -qF "$3" "$work/h/$1.out"
  desc="a bundle with $2 leaves A whole and nothing outside"
  check [ "$(tree)" = "$before" ]
  check [ ! -e "$work/escaped" -a ! -e "$prefix/lib/escaped" -a ! -e "$work/outside/escaped" ]
}
hostile link-program && ln -sf /bin/true "$work/h/link-program/top/bin/stavel-studio"
tar -czf "$work/h/link-program.tar.gz" -C "$work/h/link-program/top" . && refused link-program "the program as a link to /bin/true" "points out of"
hostile fifo && mkfifo "$work/h/fifo/top/pipe"
tar -czf "$work/h/fifo.tar.gz" -C "$work/h/fifo/top" . && refused fifo "a FIFO" "a device, a pipe or a socket"
if hostile device && mknod "$work/h/device/top/null" c 1 3 2>/dev/null; then
  tar -czf "$work/h/device.tar.gz" -C "$work/h/device/top" . && refused device "a character device" "a device, a pipe or a socket"
fi
hostile link-out && ln -s ../../../../outside "$work/h/link-out/top/bin/out"
tar -czf "$work/h/link-out.tar.gz" -C "$work/h/link-out/top" . && refused link-out "a link out of the install" "points out of"
hostile dotdot && echo x > "$work/h/dotdot/escaped"
tar -czPf "$work/h/dotdot.tar.gz" -C "$work/h/dotdot/top" . ../escaped && refused dotdot "a ../ member" "leads out of"
hostile absolute && echo x > "$work/escaped"
tar -czPf "$work/h/absolute.tar.gz" -C "$work/h/absolute/top" . "$work/escaped" && rm "$work/escaped" &&
  refused absolute "an absolute member" "is an absolute path"
hostile hardlink && ln "$work/h/hardlink/top/bin/stavel-studio" "$work/h/hardlink/top/bin/again"
tar -czf "$work/h/hardlink.tar.gz" -C "$work/h/hardlink/top" . && refused hardlink "a hard link" "is a hard link"
hostile bomb && truncate -s 600M "$work/h/bomb/top/zeros"
tar -cf - -C "$work/h/bomb/top" . | gzip -1 > "$work/h/bomb.tar.gz" && refused bomb "600 MB of zeros in $(du -h "$work/h/bomb.tar.gz" | cut -f1)B" "more than 512 MB"
rm -rf "$work/h"

# An update killed midway, while it downloads.
install_a "$prefix"
"$driver" "https://127.0.0.1:$port/big.json" "$pubkey" "$work/ca.pem" "$root" 0.2.0 >/dev/null 2>&1 &
update_pid=$!
for _ in $(seq 1 500); do
  compgen -G "$prefix/lib/.stavel-studio.download-*" >/dev/null && [ -s "$(compgen -G "$prefix/lib/.stavel-studio.download-*" | head -1)" ] && break
  sleep 0.01
done
kill -9 "$update_pid" 2>/dev/null
wait "$update_pid" 2>/dev/null
desc="the update was stopped while downloading"
check compgen -G "$prefix/lib/.stavel-studio.download-*"
desc="A is whole after the killed update"
check [ ! -e "$root/release" ] && check cmp -s "$root/bin/stavel-studio" "$build/app/stavel-studio"
desc="A still starts"
check starts "$prefix/bin/stavel-studio"
desc="the next update clears what the killed one left"
check "$driver" "https://127.0.0.1:$port/latest.json" "$pubkey" "$work/ca.pem" "$root" 0.2.0
check [ "$(ls -A "$prefix/lib")" = stavel-studio ]

# An update killed while it unpacks: in the updater's own process, so nothing
# writes on once it is gone, and the next start clears the half-made folder.
install_a "$prefix"
"$driver" "https://127.0.0.1:$port/big.json" "$pubkey" "$work/ca.pem" "$root" 0.2.0 >/dev/null 2>&1 &
update_pid=$!
for _ in $(seq 1 3000); do
  compgen -G "$prefix/lib/.stavel-studio.new-*/*" >/dev/null && break
  sleep 0.01
done
children=$(pgrep -P "$update_pid")
kill -9 "$update_pid" 2>/dev/null
wait "$update_pid" 2>/dev/null
desc="the update was stopped while unpacking, with no process of its own beside it"
check compgen -G "$prefix/lib/.stavel-studio.new-*"
check [ -z "$children" ]
unpacked=$(du -sb "$prefix/lib" | cut -f1)
sleep 1
later=$(du -sb "$prefix/lib" | cut -f1)
echo "beside the install at the kill: $unpacked bytes; one second later: $later bytes"
desc="nothing writes on after the kill"
check [ "$later" = "$unpacked" ]
desc="A is whole after the update killed while unpacking"
check [ ! -e "$root/release" ] && check cmp -s "$root/bin/stavel-studio" "$build/app/stavel-studio"
desc="A still starts, and its start clears the half-unpacked folder"
check starts "$prefix/bin/stavel-studio"
check [ "$(ls -A "$prefix/lib")" = stavel-studio ]

echo "$failures failure(s)"
[[ $failures -eq 0 ]]
