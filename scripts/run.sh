#!/usr/bin/env bash
# The demo: the services on this machine, in network namespaces of their own,
# and the client window signed in against them (build/bin/kestrune-demo).
# Without a display, run it under a virtual one: xvfb-run -a make run
set -euo pipefail
cd "$(dirname "$0")/.."
demo=build/bin/kestrune-demo
[ -x "$demo" ] || { echo "$demo is missing: run make build" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under a virtual one: xvfb-run -a make run" >&2
  exit 1
fi
# Namespaces and the helper need root; the window still runs as the caller.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "The demo needs root: run make run as root, or install sudo" >&2; exit 1; }
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS "$demo" "$@"
fi
exec "$demo" "$@"
