#!/usr/bin/env bash
# Builds a .deb of the client from a finished build tree:
#   /usr/bin/kestrune, /usr/share/kestrune (helper, launcher, manifest),
#   a desktop entry and the icon.
#   scripts/package.sh [build-dir] [out-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
out=${2:-$build}
version=$(tr -d ' \n' < "$here/assets/version.txt")
[ -x "$build/bin/kestrune" ] || { echo "$build/bin/kestrune is missing: run make build" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -Dm755 "$build/bin/kestrune" "$stage/usr/bin/kestrune"
mkdir -p "$stage/usr/share/kestrune"
cp -a "$build/share/kestrune/." "$stage/usr/share/kestrune/"
# Whoever runs the client reads these: the build tree's own modes may be narrower.
chmod 755 "$stage"
find "$stage/usr" -type d -exec chmod 755 {} +
find "$stage/usr/share/kestrune" -type f ! -perm -u+x -exec chmod 644 {} +
install -Dm644 "$here/assets/icon.png" "$stage/usr/share/icons/hicolor/64x64/apps/kestrune.png"
install -Dm644 /dev/stdin "$stage/usr/share/applications/net.kestrune.desktop.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Kestrune Network
Exec=/usr/bin/kestrune
Icon=kestrune
Categories=Network;
Terminal=false
DESKTOP
size=$(du -sk "$stage/usr" | cut -f1)
mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: kestrune
Version: $version
Architecture: amd64
Maintainer: Kestrune Network <support@kestrune.net>
Installed-Size: $size
Depends: libgtk-3-0, libwebkit2gtk-4.1-0, libsecret-1-0, libayatana-appindicator3-1, libnotify4
Section: net
Priority: optional
Description: Kestrune Network desktop client
 Signs in to a Kestrune Network account and connects this machine
 through the service's proxy nodes.
CONTROL
mkdir -p "$out"
dpkg-deb --root-owner-group --build "$stage" "$out/kestrune_${version}_amd64.deb" >/dev/null
echo "$out/kestrune_${version}_amd64.deb"
