#!/usr/bin/env bash
# Runs every fuzz target for a bounded time. Crashes land in fuzz/work/<target>;
# once fixed, copy the input into fuzz/regressions/<target> so the test suite
# replays it.
set -euo pipefail

# The lines of a libFuzzer log worth showing: the final "#N<tab>DONE cov: ..."
# line, sanitizer reports and the run count. `fuzz.sh --summary < log` prints
# them for a log read from standard input.
summary() {
  grep -E '^(#[0-9]+[[:space:]]+DONE|==[0-9]+==|SUMMARY|Done )' || true
}
if [ "${1:-}" = --summary ]; then
  summary
  exit 0
fi

dir=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
for bin in "$dir"/fuzz_*; do
  name=$(basename "$bin")
  target=${name#fuzz_}
  work="$root/fuzz/work/$target"
  mkdir -p "$work/corpus" "$work/crashes" "$root/fuzz/regressions/$target"
  echo "== $name for ${seconds}s"
  dirs=("$work/corpus" "$root/fuzz/regressions/$target")
  [ -d "$root/fuzz/seeds/$target" ] && dirs+=("$root/fuzz/seeds/$target")
  "$bin" -max_total_time="$seconds" -max_len=65536 -artifact_prefix="$work/crashes/" "${dirs[@]}" 2>&1 | summary
  if ls "$work/crashes"/* >/dev/null 2>&1; then
    echo "!! $name found crashes: $(ls "$work/crashes" | head -5)"
    exit 1
  fi
done
