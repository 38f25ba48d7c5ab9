#!/usr/bin/env bash
# Builds the .deb into a temporary directory and checks what a user of it
# needs: the program, the helper and launcher, a manifest everyone may read,
# the desktop entry and the icon.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
deb=$("$here/scripts/package.sh" "$1" "$out")
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
fail=0
expect() {  # <mode> <path>
  grep -qxF -e "$1 $2" <<<"$listing" || { echo "missing or wrong mode: $1 $2" >&2; fail=1; }
}
expect drwxr-xr-x ./
expect -rwxr-xr-x ./usr/bin/kestrune
expect -rwxr-xr-x ./usr/share/kestrune/native/linux-x64/helper
expect -rwxr-xr-x ./usr/share/kestrune/native/linux-x64/xray
expect -rw-r--r-- ./usr/share/kestrune/native-manifest.json
expect -rw-r--r-- ./usr/share/applications/net.kestrune.desktop.desktop
expect -rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/kestrune.png
[ "$(dpkg-deb -f "$deb" Package)" = kestrune ] || { echo "wrong package name" >&2; fail=1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$(tr -d ' \n' < "$here/assets/version.txt")" ] || { echo "wrong version" >&2; fail=1; }
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/net.kestrune.desktop.desktop | grep -qx "Exec=/usr/bin/kestrune" ||
  { echo "desktop entry does not start /usr/bin/kestrune" >&2; fail=1; }
exit $fail
