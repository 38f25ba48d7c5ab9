#!/usr/bin/env bash
# Run under gui_session.sh. X clients that come and go at once all get the
# display: one that connects just as the last other one leaves is not dropped.
#   check_gui_display.sh [tries per client loop]
set -uo pipefail
tries=${1:-150}
loops=3
dir=$(mktemp -d -t kestrune-display.XXXXXX)
trap 'rm -rf "$dir"' EXIT
loop() {
  local failed=0
  for _ in $(seq "$tries"); do
    /usr/bin/xwininfo -root >/dev/null 2>>"$dir/err.$1" || failed=$((failed + 1))
  done
  echo "$failed" >"$dir/failed.$1"
}
for i in $(seq "$loops"); do loop "$i" & done
wait
total=$(awk '{s += $1} END {print s + 0}' "$dir"/failed.*)
if [ "$total" -ne 0 ]; then
  echo "FAILED: $total of $((loops * tries)) clients could not open the display ${DISPLAY:-}" >&2
  cat "$dir"/err.* | sort | uniq -c | head -5 >&2
  exit 1
fi
echo "$((loops * tries)) clients opened the display ${DISPLAY:-}"
