#!/usr/bin/env bash
# Fails when fuzz.sh's summary drops the coverage line of a libFuzzer log
# (libFuzzer puts a tab after "#N"). The sample is a real clang 19 log.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
log=$'INFO: Seed: 1190471830\n#2\tINITED cov: 2 ft: 2 corp: 1/1b exec/s: 0 rss: 26Mb\n'
log+=$'#1398\tNEW    cov: 4 ft: 4 corp: 3/7b lim: 17 exec/s: 0 rss: 27Mb L: 3/3 MS: 1 CMP- DE: "a\\000"-\n'
log+=$'#2097152\tpulse  cov: 4 ft: 4 corp: 3/7b lim: 4096 exec/s: 1048576 rss: 27Mb\n'
log+=$'#2928903\tDONE   cov: 4 ft: 4 corp: 3/7b lim: 4096 exec/s: 976301 rss: 27Mb\n'
log+=$'###### Recommended dictionary. ######\nDone 2928903 runs in 3 second(s)\n'
want=$'#2928903\tDONE   cov: 4 ft: 4 corp: 3/7b lim: 4096 exec/s: 976301 rss: 27Mb\nDone 2928903 runs in 3 second(s)'
got=$("$root/scripts/fuzz.sh" --summary <<<"$log")
if [ "$got" != "$want" ]; then
  printf 'fuzz.sh summary:\n%s\nwanted:\n%s\n' "$got" "$want"
  exit 1
fi
