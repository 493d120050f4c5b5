#!/usr/bin/env bash
# Installs this build (version A) into a temporary prefix with `cmake --install`,
# serves version B's signed bundle from a loopback HTTPS server (a test CA and a
# test key), runs A's update and sees B start from the same place; then kills an
# update midway, while it downloads and while it unpacks, and sees A still
# whole and starting.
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
