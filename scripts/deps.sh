#!/usr/bin/env bash
# The one list of Debian packages Vantrel needs to build, run, test and benchmark.
# Used by `make run`, `make test`, `make bench` and CI. Installs only what is missing.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkg-config ninja-build
  # Qt 6 core, network, Quick and Quick Controls
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-tools-dev-tools libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-shapes qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtcore
  qml6-module-qttest qml6-module-qt5compat-graphicaleffects
  qt6-multimedia-dev qml6-module-qtmultimedia
  qt6-qpa-plugins
  # async flows, HTTP parsing, CRC-32, QR codes
  qcoro-qt6-dev libboost-dev zlib1g-dev libzxing-dev
  # tests: foreign peers, QR decoding, screenshots, network namespaces
  curl python3 python3-zxing-cpp python3-pil iproute2 xvfb xauth x11-apps imagemagick
  # tests: a foreign DNS-SD implementation for nearby devices
  python3-zeroconf
  # fuzzing
  clang libclang-rt-14-dev
  # benchmarks
  nginx libnginx-mod-http-dav-ext time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
