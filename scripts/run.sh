#!/usr/bin/env bash
# The demo: the services on this machine, in network namespaces of their own,
# and the client window signed in against them (build/bin/kestrune-demo).
# Without a display, run it under a virtual one: xvfb-run -a make run
#
#   scripts/run.sh --check   # a display, and no demo running: before make run builds
#   scripts/run.sh [demo arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
demo=build/bin/kestrune-demo
lock=/run/kestrune-demo.lock
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under a virtual one: xvfb-run -a make run" >&2
  exit 1
fi
# Whether the demo's lock is held: /proc/locks names it by device and inode,
# for anyone (only root may open the file).
demo_locked() {
  [ -e "$lock" ] || return 1
  local dev ino key
  dev=$(stat -c %d "$lock") && ino=$(stat -c %i "$lock") || return 1
  key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
  grep -qE "FLOCK .* $key " /proc/locks
}
if demo_locked; then
  echo "Another demo is running (or a killed one is being ended); end it first (Ctrl-C)" >&2
  exit 1
fi
[ "${1:-}" = --check ] && exit 0
[ -x "$demo" ] || { echo "$demo is missing: run make build" >&2; exit 1; }
# Namespaces and the helper need root; the window still runs as the caller.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "The demo needs root: run make run as root, or install sudo" >&2; exit 1; }
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS,AT_SPI_BUS_ADDRESS "$demo" "$@"
fi
exec "$demo" "$@"
