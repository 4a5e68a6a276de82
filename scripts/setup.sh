#!/usr/bin/env bash
# Installs everything the build, the tests and the programs need on Debian 12.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-serialport-dev qt6-webengine-dev
  qt6-webchannel-dev qt6-tools-dev libqt6svg6 qt6-qpa-plugins
  nlohmann-json3-dev libsamplerate0-dev libarchive-dev libssl-dev libudev-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth sox fonts-dejavu-core qemu-user unzip
  # Chinese glyphs for the updater's progress card and dialogs
  fonts-wqy-microhei
  # the diagnostics bundle's sound-card and USB reports
  alsa-utils usbutils
  # the engine's virtual microphone on the desktop's sound server; a private server for its tests
  libpulse-dev pulseaudio
  # the updater's download fallback (and its tests)
  curl
)
rnnoise_packages=(librnnoise0 librnnoise-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

need=$(missing "${packages[@]}")
if [ -n "$need" ]; then
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $need
fi

# RNNoise 0.2 is packaged only in Debian's unstable suite. Fetch just its two
# packages from there, through a temporary sources list that reuses the URI of
# the Debian archive this machine is already configured with.
need=$(missing "${rnnoise_packages[@]}")
if [ -n "$need" ]; then
  uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' "$f")
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "setup: no configured Debian source found" >&2; exit 1; }
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/archives/partial"
  printf 'Types: deb\nURIs: %s\nSuites: unstable\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$uri" >"$tmp/unstable.sources"
  opts=(-o "Dir::Etc::sourcelist=$tmp/unstable.sources" -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache::Archives=$tmp/archives"
        -o "APT::Get::List-Cleanup=0")
  $SUDO apt-get "${opts[@]}" update -qq
  (cd "$tmp" && $SUDO apt-get "${opts[@]}" download "${rnnoise_packages[@]}")
  $SUDO apt-get install -y -qq --no-install-recommends "$tmp"/librnnoise*.deb
fi
