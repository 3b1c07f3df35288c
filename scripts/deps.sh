#!/usr/bin/env bash
# The one list of Debian packages Vantrel needs to build, run, test and benchmark.
# Used by `make run`, `make test`, `make bench` and CI. Installs only what is missing.
#   --runtime   prints the packages the installed app needs to run, comma-separated: the
#               Debian package's dependencies (the build adds the libraries' versions)
set -euo pipefail

# What the installed app and terminal peer load at run time: libraries, the Qt platform
# plugins, the QML modules the screens import, and the video back end.
runtime=(
  libqt6core6 libqt6network6 libqt6gui6 libqt6qml6 libqt6quick6 libqt6quickcontrols2-6 libqt6multimedia6
  qt6-qpa-plugins libqcoro6core0 libqcoro6network0 libzxing2 zlib1g libssl3
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-shapes qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtcore qml6-module-qt5compat-graphicaleffects qml6-module-qtmultimedia
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
)

if [ "${1:-}" = "--runtime" ]; then
  (IFS=,; echo "${runtime[*]}")
  exit 0
fi

packages=(
  "${runtime[@]}"
  # build
  cmake make g++ pkg-config ninja-build
  # Qt 6 core, network, Quick and Quick Controls
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-tools-dev-tools libgl-dev
  qml6-module-qttest qt6-multimedia-dev
  # async flows, HTTP parsing, CRC-32, QR codes, the device's key pair and certificate
  qcoro-qt6-dev libboost-dev zlib1g-dev libzxing-dev libssl-dev
  # tests: foreign peers, QR decoding, screenshots, network namespaces, test videos
  gstreamer1.0-tools curl python3 python3-zxing-cpp python3-pil iproute2 xvfb xauth x11-apps imagemagick
  # tests: a capture of the link between two peers, searched for what must not cross it in clear;
  # a packet filter in a namespace that resets, drops or redirects the TLS port during a pairing
  tcpdump nftables
  # tests: OpenSSL's own TLS server and client as the foreign side of the TLS stream
  openssl
  # tests of the installed files and the Debian package (dpkg-shlibdeps is in dpkg-dev)
  desktop-file-utils appstream lintian dpkg-dev fakeroot
  # tests: a foreign DNS-SD implementation for nearby devices
  python3-zeroconf
  # fuzzing
  clang libclang-rt-14-dev
  # benchmarks
  nginx libnginx-mod-http-dav-ext time openssh-server openssh-client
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
