#!/usr/bin/env bash
# Writes the native manifest after the helper and the launcher are built:
# their SHA-256 and a fresh build id, so an installed helper belongs to
# exactly one build. Usage: native_manifest.sh <out> <helper> <launcher>
set -euo pipefail
out=$1 helper=$2 launcher=$3
digest() { sha256sum "$1" | cut -d' ' -f1; }
build_id=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
core_version=$(dpkg-query -W -f='${Version}' v2ray 2>/dev/null || echo unknown)
tmp=$(mktemp "$out.XXXXXX")
cat >"$tmp" <<JSON
{"buildId":"$build_id","components":[{"file":"native/linux-x64/helper","sha256":"$(digest "$helper")","target":"linux-x64","type":"helper"},{"file":"native/linux-x64/xray","sha256":"$(digest "$launcher")","target":"linux-x64","type":"core"}],"core":"v2ray","coreVersion":"$core_version","helperProtocol":1,"schemaVersion":1,"verified":true}
JSON
# mktemp makes it 0600; every user who runs the client from this tree reads it.
chmod 0644 "$tmp"
mv "$tmp" "$out"
