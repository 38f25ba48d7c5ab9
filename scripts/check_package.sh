#!/usr/bin/env bash
# Checks what a user of the .deb needs: the program, the helper and launcher
# (stripped, and as the manifest describes them), resources everyone may read,
# the desktop entry, the icon and the manual page.
#   check_package.sh <deb>
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <deb>" >&2; exit 2; }
deb=$1
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6, $8}' | sed 's/ $//')
fail=0
expect() {  # <mode> <path> [link target]
  grep -qxF -e "$*" <<<"$listing" || { echo "missing or wrong mode: $*" >&2; fail=1; }
}
expect drwxr-xr-x ./
app=./usr/lib/kestrune
expect lrwxrwxrwx ./usr/bin/kestrune ../lib/kestrune/bin/kestrune
expect -rwxr-xr-x $app/bin/kestrune
expect -rwxr-xr-x $app/share/kestrune/native/linux-x64/helper
expect -rwxr-xr-x $app/share/kestrune/native/linux-x64/xray
expect -rw-r--r-- $app/share/kestrune/native-manifest.json
expect -rw-r--r-- $app/share/kestrune/build-config.json
expect -rw-r--r-- ./usr/share/applications/net.kestrune.desktop.desktop
expect -rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/kestrune.png
expect -rw-r--r-- ./usr/share/man/man1/kestrune.1.gz
expect -rw-r--r-- ./usr/share/polkit-1/actions/net.kestrune.desktop.install-helper.policy
# The maintainer scripts run under dash, Debian's /bin/sh.
scripts=$(mktemp -d)
dpkg-deb -e "$deb" "$scripts"
for script in preinst postinst prerm postrm; do
  [ -f "$scripts/$script" ] || continue
  checkbashisms "$scripts/$script" >&2 || { echo "$script is not plain sh" >&2; fail=1; }
done
rm -rf "$scripts"
[ "$(dpkg-deb -f "$deb" Package)" = kestrune-network ] || { echo "the package is not named after the product" >&2; fail=1; }
case "$(basename "$deb")" in
  kestrune-network_"$(dpkg-deb -f "$deb" Version)"_amd64.deb) ;;
  *) echo "the file name does not match the version" >&2; fail=1 ;;
esac
grep -qx "Exec=/usr/bin/kestrune" "$tree/usr/share/applications/net.kestrune.desktop.desktop" ||
  { echo "desktop entry does not start /usr/bin/kestrune" >&2; fail=1; }
# The helper's install compares both programs with the manifest.
manifest=$tree/usr/lib/kestrune/share/kestrune/native-manifest.json
for part in helper xray; do
  file=$tree/usr/lib/kestrune/share/kestrune/native/linux-x64/$part
  grep -q "\"file\":\"native/linux-x64/$part\",\"sha256\":\"$(sha256sum "$file" | cut -d' ' -f1)\"" "$manifest" ||
    { echo "the manifest does not describe the packaged $part" >&2; fail=1; }
done
for prog in usr/lib/kestrune/bin/kestrune usr/lib/kestrune/share/kestrune/native/linux-x64/helper \
            usr/lib/kestrune/share/kestrune/native/linux-x64/xray; do
  if readelf -S "$tree/$prog" | grep -qE '\.(symtab|debug_info)'; then
    echo "$prog is not stripped" >&2; fail=1
  fi
done
exit $fail
