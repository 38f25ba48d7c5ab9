#!/usr/bin/env bash
# Builds the client's Debian package the Debian way (dpkg-buildpackage -b with
# debhelper: library dependencies found by dh_shlibdeps, programs stripped with
# their symbols in kestrune-dbgsym) and checks it with lintian.
#   scripts/package.sh [shipped|test] [out-dir]
# KESTRUNE_VERSION builds another version than assets/version.txt (upgrade
# tests); JOBS the number of compile jobs. The page must be built already
# (make frontend). Prints the path of the .deb.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-shipped}
case "$build" in shipped|test) ;; *) echo "package.sh: the build is shipped or test, not $build" >&2; exit 2 ;; esac
out=${2:-$here/build/deb/$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=${KESTRUNE_VERSION:-$(tr -d ' \n' < "$here/assets/version.txt")}
changelog=$(cd "$here" && dpkg-parsechangelog -S Version)
if [ -z "${KESTRUNE_VERSION:-}" ] && [ "$changelog" != "$version" ]; then
  echo "package.sh: assets/version.txt says $version but debian/changelog $changelog" >&2
  exit 1
fi
[ -f "$here/frontend/dist/index.html" ] || { echo "package.sh: the page is not built: run make frontend" >&2; exit 1; }

base=kestrune-network_${version}_amd64
log=$out/$base.build.log
cd "$here"
# One package build at a time: both builds stage in debian/.
mkdir -p "$here/build"
exec 9>"$here/build/.package.lock"
flock 9
# dh's stamp would take the other build's compile for this one's.
rm -rf debian/debhelper-build-stamp debian/.debhelper debian/*.debhelper.log
# -nc keeps the build directory between runs (dh_prep still empties the
# package's staging tree); every file dpkg writes goes to $out, none to "..".
if ! KESTRUNE_BUILD=$build KESTRUNE_VERSION=${KESTRUNE_VERSION:-} KESTRUNE_OUT=$out \
     DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
     dpkg-buildpackage -b -nc -us -uc \
       --buildinfo-file="$out/$base.buildinfo" --buildinfo-option=-u"$out" \
       --changes-file="$out/$base.changes" --changes-option=-u"$out" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package.sh: dpkg-buildpackage failed (whole log: $log)" >&2
  exit 1
fi
deb=$out/$base.deb
[ -f "$deb" ] || { echo "package.sh: $deb was not made (log: $log)" >&2; exit 1; }
# Errors fail the build; warnings are fixed or overridden with a reason in
# debian/kestrune-network.lintian-overrides, so any that shows up is new.
# KESTRUNE_LINTIAN=0 leaves it out (a test's rebuild with another version).
if [ "${KESTRUNE_LINTIAN:-1}" != 0 ] && ! lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$out/$base.changes" >"$out/$base.lintian" 2>&1; then
  cat "$out/$base.lintian" >&2
  echo "package.sh: lintian found errors or warnings" >&2
  exit 1
fi
# What it installs, as dpkg records it: docs/package.md quotes no figure.
sizes="$(dpkg-deb -f "$deb" Installed-Size) KiB"
dbgsym=$out/kestrune-network-dbgsym_${version}_amd64.deb
if [ -f "$dbgsym" ]; then
  sizes="$sizes, its symbols (kestrune-network-dbgsym) $(dpkg-deb -f "$dbgsym" Installed-Size) KiB"
fi
echo "package.sh: kestrune-network $version installs $sizes" >&2
echo "$deb"
