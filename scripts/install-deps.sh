#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Idempotent: asks apt only
# when something is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev
  libsndfile1-dev libcli11-dev nlohmann-json3-dev help2man
  libasound2-dev libjack-jackd2-dev jackd2 libsamplerate0-dev alsa-utils
  # alsa-lib's plug-ins as most desktops have them; the ALSA programs' tests run once with
  # them and once as without them (tests/alsa_pcm/CMakeLists.txt).
  libasound2-plugins
  # Players and JACK applications the tests run against the plug-ins as a user would.
  ffmpeg mpv gstreamer1.0-tools gstreamer1.0-plugins-good sndfile-tools portaudio19-dev
  xvfb xauth
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
