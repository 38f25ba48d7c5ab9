#!/usr/bin/env bash
# Runs the bus and display tests on a private session bus and an X display of
# their own; both end with the tests (the bus outside, so xvfb-run starts none).
# The bus activates nothing: each server on it is started by a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session --config-file="$here/session-bus.conf" -- xvfb-run -a -s "-screen 0 1024x768x24" "$@"
