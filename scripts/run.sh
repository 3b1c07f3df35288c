#!/usr/bin/env bash
# Starts the app; on a machine without a display says how to go on instead.
set -euo pipefail
app="$1"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "vantrel: no display found; start it under a virtual display (xvfb-run -a make run) or use the terminal peer (make cli)." >&2
  exit 1
fi
exec "$app"
