#!/usr/bin/env bash
# Fails when a concurrent test (one named Concurrent*) is left out of the
# Makefile's ThreadSanitizer run of that binary.
# Usage: check_tsan_filter.sh ROOT TESTS [FILTER_VARIABLE (default TSAN_FILTER)]
set -euo pipefail
root=$1
tests=$2
var=${3:-TSAN_FILTER}
filter=$(sed -n "s/^$var := //p" "$root/Makefile")
[ -n "$filter" ] || { echo "no $var in $root/Makefile"; exit 1; }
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
