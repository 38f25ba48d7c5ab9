#!/usr/bin/env bash
# Fails when a concurrent test (one named Concurrent*) is left out of the
# Makefile's ThreadSanitizer run. Usage: check_tsan_filter.sh ROOT CORE_TESTS
set -euo pipefail
root=$1
tests=$2
filter=$(sed -n 's/^TSAN_FILTER := //p' "$root/Makefile")
[ -n "$filter" ] || { echo "no TSAN_FILTER in $root/Makefile"; exit 1; }
# --gtest_list_tests prints "Suite." lines followed by indented test names.
list() {
  "$tests" --gtest_list_tests --gtest_filter="$1" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort
}
missing=$(comm -23 <(list '*.Concurrent*') <(list "$filter"))
if [ -n "$missing" ]; then
  echo "concurrent tests outside TSAN_FILTER:"
  echo "$missing"
  exit 1
fi
