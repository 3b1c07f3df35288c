#!/bin/sh
# Draws every screen pair of doc/screens: each picture at a desktop's (1280 x 800) and a
# phone's (360 x 640) size, light and dark. Usage: screenshots.sh BUILD_DIR OUT_DIR
# The pictures with a peer serve it on loopback (127.0.0.185-186, which no test suite uses),
# so they are drawn one at a time.
set -eu
tool="$1/tests/qml/vantrel_screenshot"
out="$2"
mkdir -p "$out"

# name|options
pictures='landing|
landing-nearby|--nearby
connect-two-pcs|--sheet ConnectTwoPcs
pairing|--sheet CTPEnterCode
home|--home
add-device|--home --nearby --sheet AddDevice
new-folder|--home --sheet NewFolder
delete|--home --sheet DeleteFiles
lost-connection|--home --sheet LostConnection
peer-encrypted|--home --encrypted --sheet DisconnectDevice
peer-not-encrypted|--home --sheet DisconnectDevice
settings|--screen SettingsScreen
about|--screen AboutScreen
logs|--screen LogsScreen
photo|--screen PhotoViewScreen
video|--screen VideoPlayerScreen'

echo "$pictures" | while IFS='|' read -r name options; do
  for size in 1280x800 360x640; do
    for look in light dark; do
      theme=""
      [ "$look" = dark ] && theme="--dark"
      # shellcheck disable=SC2086
      if ! "$tool" $options $theme --size "$size" "$out/$name-$size-$look.png" >/dev/null 2>"$out/.log"; then
        cat "$out/.log" >&2
        exit 1
      fi
    done
  done
  echo "$name"
done
rm -f "$out/.log"
