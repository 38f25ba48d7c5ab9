#!/usr/bin/env bash
# Runs the shell's GUI suite on a display and a session bus of its own; both
# end with the suite (xvfb-run inside dbus-run-session, so Xvfb does not start
# a bus of its own). The keyring tests start private buses and keyrings of
# their own inside this.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <shell_gui_tests> [gtest args]" >&2; exit 2; }
for tool in xvfb-run dbus-run-session gnome-keyring-daemon secret-tool dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/setup.sh" >&2; exit 1; }
done
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
