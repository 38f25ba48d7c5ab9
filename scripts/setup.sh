#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine. Quiet and
# quick when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  v2ray nftables iproute2 iputils-ping curl
  # The administrator prompt the helper is installed and repaired under (the
  # package depends on both; without them 修复 has nothing to ask with).
  pkexec polkitd
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  # The DNS splitter matches rule names with a multi-pattern engine.
  libvectorscan-dev
  chromium fonts-noto-cjk fonts-noto-color-emoji
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libayatana-appindicator3-dev libnotify-dev
  gnome-keyring libsecret-tools xvfb xauth dbus dbus-x11 x11-apps twm dunst haskell-status-notifier-item-utils
  # A GUI test prints the stacks of a client that hangs, so CI logs say where.
  gdb
)
# The page is built with Node.js and npm; Debian's own are taken only where
# the machine has no Node.js yet (a Node.js from elsewhere brings its own npm).
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
# `setup.sh fuzz` adds the compiler for the fuzz targets.
[ "${1:-}" = fuzz ] && packages+=(clang-19 libclang-rt-19-dev)
# The shell's hooks: GTK, notifications, pages opened with xdg-open, and for
# their tests a private bus, a notification server and a virtual display.
packages+=(libglib2.0-dev libgtk-3-dev libnotify-dev xdg-utils dbus dunst xvfb xauth)
# The demo's end-to-end test drives the window with the pointer and keyboard
# and reads the screen through GDK from Debian's Python.
packages+=(xdotool python3 python3-gi gir1.2-gtk-3.0 libglib2.0-bin util-linux)
# `make package` builds the .deb the Debian way and checks it with lintian; the
# installed-package test boots a Debian system in a container.
packages+=(debhelper dpkg-dev fakeroot lintian debootstrap systemd-container)
# The DNS splitter tells public suffixes from a network's own search domains
# by Debian's list.
packages+=(libpsl-dev publicsuffix)
# The package's scripts must be plain sh (dash): checkbashisms checks them.
packages+=(devscripts)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
