#!/bin/sh
# Stands in for v2ray in the launcher's own build for tests: records what it
# was started with into $RECORD_DIR.
printf '%s\n' "$0" "$@" > "$RECORD_DIR/argv"
cat > "$RECORD_DIR/stdin"
env > "$RECORD_DIR/env"
pwd > "$RECORD_DIR/cwd"
echo "$$ $(cut -d" " -f5 /proc/$$/stat)" > "$RECORD_DIR/pid"
