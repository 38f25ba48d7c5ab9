#!/usr/bin/env bash
# Fails when a lower floor includes a higher one. The floors, from the bottom:
# core/foundation, core/service, core/network, core/controller, shell.
# testing/, bench/, fuzz/, helper/, demo/ and packaging/ sit beside the house and may include any floor;
# no floor may include them (tests and their headers beside a unit excepted).
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
floors=(core/foundation core/service core/network core/controller shell)
rank() {
  local i
  for i in "${!floors[@]}"; do
    [[ $1 == "${floors[$i]}"/* ]] && { echo "$i"; return; }
  done
  echo -1
}
bad=0
for i in "${!floors[@]}"; do
  dir=${floors[$i]}
  [ -d "$dir" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
    r=$(rank "$inc")
    if (( r > i )); then
      echo "$file includes $inc: a lower floor may not include a higher one"; bad=1
    elif (( r < 0 )) && [[ $inc == testing/* || $inc == bench/* || $inc == fuzz/* || $inc == helper/* || $inc == demo/* || $inc == packaging/* ]] && [[ $file != *_test.cc && $file != *_test.h ]]; then
      echo "$file includes $inc: the product may not include the test kit or the tools"; bad=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cc' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$dir" | sed -E 's/^([^:]+):[0-9]+:/\1:/')
done
if (( bad )); then exit 1; fi
echo "layers: every include goes down"
