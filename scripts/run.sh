#!/usr/bin/env bash
# Starts the built client window. Without a display, run it under a virtual
# one: xvfb-run -a make run
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/bin/kestrune
[ -x "$app" ] || { echo "$app is missing: run make build" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under a virtual one: xvfb-run -a make run" >&2
  exit 1
fi
echo "Starting $app (Ctrl-C quits it)."
exec "$app" "$@"
