#!/usr/bin/env bash
# The desktop client does not exist yet; say what the build holds.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Kestrune Network client: the core library, the companion executables and their tests are built in build/."
echo "  build/core/core_tests, build/core/core_e2e_tests, build/helper/*_tests   (make test runs them)"
for f in build/share/kestrune/native/linux-x64/*; do
  [ -x "$f" ] && echo "  $f   companion executable (proxy-core launcher, privileged helper)"
done
[ -f build/share/kestrune/native-manifest.json ] && echo "  build/share/kestrune/native-manifest.json   this build's native manifest"
for b in build/bench/bench_*; do
  [ -x "$b" ] && echo "  $b   benchmark (make bench)"
done
echo "The desktop window is not built yet."
