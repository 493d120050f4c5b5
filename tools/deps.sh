#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev
  libasio-dev nlohmann-json3-dev libre2-dev libicu-dev libsodium-dev libfontconfig-dev
  libbrotli-dev libcurl4-openssl-dev libarchive-dev openssl jq
  libgtk-3-dev libwebkit2gtk-4.1-dev
  lilypond bubblewrap xvfb xauth xdotool x11-apps imagemagick openbox
  # The clipboard window test fills the X clipboard as another program would.
  xclip
  timgm6mb-soundfont
  sox
  # The stem-sound window test plays into a private PulseAudio and records its null sink.
  pulseaudio pulseaudio-utils gstreamer1.0-pulseaudio
  # The web view plays songs and stems through GStreamer: wav and flac, mp3, ogg and opus, m4a and aac.
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-alsa
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: reinstall only when the lock file changed since the last install.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
