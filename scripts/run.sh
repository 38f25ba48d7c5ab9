#!/usr/bin/env bash
# The desktop client does not exist yet; say what the build holds.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Kestrune Network client: the core library and its tests are built in build/."
echo "  build/core/core_tests      every unit test (make test runs them, plain and sanitized)"
for b in build/bench/bench_*; do
  [ -x "$b" ] && echo "  $b   benchmark (make bench)"
done
echo "The desktop window is not built yet."
