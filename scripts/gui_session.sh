#!/usr/bin/env bash
# Runs a GUI test binary on an X display and a session bus of its own; both
# end with it. The bus is outside, so xvfb-run starts none of its own.
#   --quiet-bus     the bus activates nothing: each server on it (notifications,
#                   status-bar watcher, window manager) is started by a test
#   --needs "a b"   tools the suite starts itself, checked first
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bus=()
needs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quiet-bus) bus=(--config-file="$here/shell/hooks/session-bus.conf"); shift ;;
    --needs) read -ra needs <<<"$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--quiet-bus] [--needs \"tool ...\"] <test binary> [args]" >&2; exit 2; }
for tool in xvfb-run dbus-run-session "${needs[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/setup.sh" >&2; exit 1; }
done
export NO_AT_BRIDGE=1
# What the X server said is kept, and shown when the tests fail: a display that
# went away mid-run is otherwise only seen as clients that could not connect.
xlog=$(mktemp -t kestrune-xvfb.XXXXXX)
trap 'rm -f "$xlog"' EXIT
status=0
# -noreset: a server whose last client leaves resets, and drops whoever is
# connecting meanwhile. A desktop's display never does; without it a window
# that comes up while a test's short-lived xwininfo leaves finds no display.
dbus-run-session "${bus[@]}" -- xvfb-run -a -e "$xlog" -s "-screen 0 1280x800x24 -noreset" "$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$xlog" ]; then
  echo "--- the X server's log (last 40 lines) ---" >&2
  tail -n 40 "$xlog" >&2
fi
exit "$status"
