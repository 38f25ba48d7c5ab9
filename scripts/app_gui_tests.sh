#!/usr/bin/env bash
# Runs the application's GUI suite on an X display and a session bus of its
# own; both end with the suite. The bus is outside, so xvfb-run starts none,
# and it activates nothing: the notification server, the status-bar watcher
# and the window manager are each started by the test that needs them.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <app_gui_tests> [gtest args]" >&2; exit 2; }
for tool in xvfb-run dbus-run-session dunst status-notifier-watcher twm; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/setup.sh" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")/.." && pwd)
export NO_AT_BRIDGE=1
exec dbus-run-session --config-file="$here/shell/hooks/session-bus.conf" -- \
  xvfb-run -a -s "-screen 0 1280x800x24" "$@"
