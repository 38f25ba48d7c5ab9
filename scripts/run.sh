#!/usr/bin/env bash
# The demo: the services on this machine, in network namespaces of their own,
# and the client window signed in against them (build/bin/kestrune-demo).
# Without a display, run it under a virtual one: xvfb-run -a make run
#
#   scripts/run.sh --check   # a display, and no demo running: before make run builds
#   scripts/run.sh [demo arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
demo=${KESTRUNE_DEMO_PROGRAM:-build/bin/kestrune-demo}
lock=${KESTRUNE_DEMO_LOCK:-/run/kestrune-demo.lock}
# How long a start waits for a killed demo's watchdog to end what it left.
ending_wait=${KESTRUNE_DEMO_ENDING_WAIT:-60}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under a virtual one: xvfb-run -a make run" >&2
  exit 1
fi
# The process that took the demo's lock, empty when it is not held: /proc/locks
# names the file by device and inode, for anyone (only root may open it).
demo_lock_holder() {
  [ -e "$lock" ] || return 0
  local dev ino key
  dev=$(stat -c %d "$lock" 2>/dev/null) && ino=$(stat -c %i "$lock" 2>/dev/null) || return 0
  key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
  awk -v key="$key" '$2 == "FLOCK" && $6 == key { print $5; exit }' /proc/locks
}
# The lock stays with the demo's watchdog once the demo itself is gone: a
# killed demo is still being ended, which takes seconds, so wait for it.
holder=$(demo_lock_holder)
if [ -n "$holder" ]; then
  if [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = kestrune-demo ]; then
    echo "Another demo is running; end it first (Ctrl-C)" >&2
    exit 1
  fi
  echo "An earlier demo was killed and is still being ended; waiting for it (at most ${ending_wait} s)…"
  waited=0
  while [ -n "$(demo_lock_holder)" ]; do
    if [ "$waited" -ge $((ending_wait * 10)) ]; then
      echo "The killed demo is still being ended after ${ending_wait} s; try again in a moment" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "The earlier demo has ended."
fi
# A killed demo's record that does not read whole is not acted on: the demo
# would refuse it, so it is refused here, before anything is built, with what
# that demo left and how to remove it. Only root may read the record.
record=${KESTRUNE_DEMO_RECORD:-/run/kestrune-demo.record}
if [ -e "$record" ] || [ -L "$record" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    scripts/demo_left.sh check || exit 1
  elif command -v sudo >/dev/null; then
    echo "A demo that was killed left its record ($record); reading it needs root."
    sudo scripts/demo_left.sh check || exit 1
  fi
fi
if [ "${1:-}" = --check ]; then
  echo "Preparing the demo: packages, the page, then build/bin/kestrune-demo (a first run takes minutes)…"
  exit 0
fi
[ -x "$demo" ] || { echo "$demo is missing: run make build" >&2; exit 1; }
# Namespaces and the helper need root; the window still runs as the caller.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "The demo needs root: run make run as root, or install sudo" >&2; exit 1; }
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS,AT_SPI_BUS_ADDRESS "$demo" "$@"
fi
exec "$demo" "$@"
