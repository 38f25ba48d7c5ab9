#!/usr/bin/env bash
# What killed demos left on this machine, for when the record of one does not
# read whole and the demo will not act on it. Found by the names the demo gives
# what it makes, never by the record: its namespaces (kestrune-t<pid>-<n>-d<start>-<role>,
# whose demo no longer runs) and the processes in them, their /etc/netns
# entries, its temporary directory /tmp/kestrune-demo-<pid> and the processes
# of its session that live there, the stage, and a helper installed from the
# stage. Runs as root.
#
#   scripts/demo_left.sh check   # 0: no record, or it reads whole (the demo ends what it names);
#                                # 1: it does not: says so, what is left, and the command below
#   scripts/demo_left.sh end     # ends and removes what check lists, the record last
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
record=${KESTRUNE_DEMO_RECORD:-/run/kestrune-demo.record}
lock=${KESTRUNE_DEMO_LOCK:-/run/kestrune-demo.lock}
stage=${KESTRUNE_DEMO_STAGE:-/run/kestrune-demo-app}
helpers=${KESTRUNE_DEMO_HELPERS:-/usr/lib}
# The record's first line, and its last: "end" and the SHA-256 of all before it.
header="kestrune-demo-record 2"
end_line=69
demo_name='^kestrune-t([0-9]+)-[0-9]+-d([0-9]+)-'

last_byte_newline() { [ "$("$@" | tail -c 1 | od -An -tx1 | tr -d ' ')" = 0a ]; }

# The lines of an earlier form's record, as the demo reads them: one line for
# the demo, and each line one it knows.
earlier_form_lines() {
  awk '$1 == "pid" && NF == 3 && $2 ~ /^-?[0-9]+$/ && $3 ~ /^[0-9]+$/ && !pid { pid = 1; next }
       $1 == "tmp" && NF == 2 { next }
       $1 == "group" && NF == 3 && $2 ~ /^-?[0-9]+$/ && $3 ~ /^[0-9]+$/ { next }
       $1 == "netns" && (NF == 2 || NF == 3) && $2 ~ /^[0-9]+$/ { next }
       { bad = 1; exit }
       END { exit bad || !pid }' "$record"
}

# As the demo reads it: this form whole only up to its end line, with the
# digest of all before it; an earlier form's record (no first line naming its
# form) as it was read then.
record_whole() {
  [ -f "$record" ] && [ ! -L "$record" ] || return 1
  local size first tail digest
  size=$(stat -c %s "$record") || return 1
  [ "$size" -gt 0 ] && [ "$size" -le 1048576 ] || return 1
  last_byte_newline cat "$record" || return 1
  first=$(head -n 1 "$record") || return 1
  if [ "$first" = "$header" ]; then
    [ "$size" -ge $((${#header} + 1 + end_line)) ] || return 1
    tail=$(tail -c "$end_line" "$record") || return 1
    [[ $tail =~ ^end\ ([0-9a-f]{64})$ ]] || return 1
    digest=$(head -c "-$end_line" "$record" | sha256sum) || return 1
    [ "${digest%% *}" = "${BASH_REMATCH[1]}" ] && last_byte_newline head -c "-$end_line" "$record"
  else
    [[ $first != kestrune-demo-record* ]] && earlier_form_lines
  fi
}

# Whether the process runs with that start time (clock ticks since boot).
runs_as() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(awk '{print $20}' <<<"${stat##*) }")" = "$2" ]
}

# The names (under the directory given) the demo gave that no running demo holds.
left_names() {
  local dir=$1 path name
  for path in "$dir"/kestrune-t*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name=${path##*/}
    [[ $name =~ $demo_name ]] || continue
    runs_as "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" || echo "$name"
  done
}

# The demo's temporary directories whose demo no longer runs.
left_tmp() {
  local path pid
  for path in /tmp/kestrune-demo-*; do
    pid=${path#/tmp/kestrune-demo-}
    [[ $pid =~ ^[0-9]+$ ]] && [ -d "$path" ] && [ ! -L "$path" ] || continue
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kestrune-demo ] || echo "$path"
  done
}

# "pid start where" of each process in the namespaces, and of each whose
# command or environment names one of the temporary directories (the
# session's bus and keyring run outside the namespaces, from there).
left_processes() {
  local name pid dir stat where
  local -a dirs
  mapfile -t dirs < <(left_tmp)
  {
    for name in $(left_names /run/netns); do
      for pid in $(ip netns pids "$name" 2>/dev/null); do echo "$pid in namespace $name"; done
    done
    if [ "${#dirs[@]}" -gt 0 ]; then
      for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] && continue
        for dir in "${dirs[@]}"; do
          if grep -qsaF "$dir/" "/proc/$pid/cmdline" "/proc/$pid/environ"; then
            echo "$pid running from $dir"
            break
          fi
        done
      done
    fi
  } | sort -n -u -k1,1 | while read -r pid where; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    echo "$pid $(awk '{print $20}' <<<"${stat##*) }") $where"
  done
}

# Helpers installed from the stage for namespaces alone: "root productId".
left_helpers() {
  local record_file root
  for record_file in "$helpers"/*/install.json; do
    [ -f "$record_file" ] || continue
    root=${record_file%/install.json}
    grep -qF "\"appRoot\":\"$stage\"" "$record_file" && grep -qF '"hostNamespace":false' "$record_file" &&
      echo "$root $(sed -n 's/.*"productId":"\([^"]*\)".*/\1/p' "$record_file")"
  done
}

# What is left, one line each, as check says it.
survey() {
  local pid start name root product
  while read -r pid start where; do
    echo "  process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)), $where"
  done < <(left_processes)
  for name in $(left_names /run/netns); do echo "  namespace $name"; done
  for name in $(left_names /etc/netns); do echo "  /etc/netns/$name"; done
  [ -e "$stage" ] || [ -L "$stage" ] && echo "  the stage $stage"
  while read -r root product; do echo "  the helper installed from the stage: $root (product $product)"; done < <(left_helpers)
  left_tmp | sed 's/^/  its temporary files: /'
}

case "${1:-}" in
  check)
    [ -e "$record" ] || [ -L "$record" ] || exit 0
    record_whole && exit 0
    sudo=$([ "$(id -u)" -eq 0 ] && [ -z "${SUDO_USER:-}" ] || echo "sudo ")
    {
      echo "$record, the record of a demo that was killed, does not read whole (cut short, or changed since it"
      echo "was written), so the demo cannot tell what that demo started and ends none of it."
      left=$(survey)
      if [ -n "$left" ]; then
        echo "What killed demos left on this machine:"
        echo "$left"
        echo "End and remove all of it, the record last, with:"
      else
        echo "Nothing else of a killed demo is left here. Remove the record with:"
      fi
      echo "  $sudo$here/demo_left.sh end"
    } >&2
    exit 1
    ;;
  end)
    if [ -e "$record" ] && record_whole; then
      echo "$record reads whole: make run ends what it names." >&2
      exit 1
    fi
    # Held while ending, so that no demo starts meanwhile; removed before it
    # is let go, as a demo that ends does.
    exec 9<>"$lock" || exit 1
    if ! flock -n 9; then
      echo "A demo is running or being ended; end it first (Ctrl-C)." >&2
      exit 1
    fi
    # Stopped first, search after search, so that nothing forks past it.
    for _ in $(seq 100); do
      found=0
      while read -r pid start _; do
        runs_as "$pid" "$start" && kill -STOP "$pid" 2>/dev/null && found=1
      done < <(left_processes)
      [ "$found" = 0 ] && break
      while read -r pid start _; do
        runs_as "$pid" "$start" && kill -KILL "$pid" 2>/dev/null
      done < <(left_processes)
      sleep 0.1
    done
    while read -r root product; do
      env KESTRUNE_HELPER_NAMESPACE_ONLY=1 "$root/helper" uninstall --product-id "$product" >/dev/null ||
        echo "Uninstalling the helper in $root failed." >&2
    done < <(left_helpers)
    for name in $(left_names /run/netns); do ip netns delete "$name"; done
    for name in $(left_names /etc/netns); do rm -rf "/etc/netns/${name:?}"; done
    rm -rf "$stage"
    left_tmp | while read -r dir; do rm -rf "$dir"; done
    left=$(survey)
    if [ -n "$left" ]; then
      echo "Still left after ending it:" >&2
      echo "$left" >&2
      exit 1
    fi
    rm -f "$record"
    rm -f "$lock"
    echo "What the killed demo left is gone; make run starts a new one."
    ;;
  *)
    echo "usage: scripts/demo_left.sh check|end" >&2
    exit 2
    ;;
esac
