#!/usr/bin/env bash
# Builds the target `sdk` and checks the result against the contract: the folder holds exactly the
# SDK's files (the dump readers when their builds made them), the product files are those of the
# build, and the zip holds the same files under the folder's name, byte for byte.
# Usage: check_layout.sh <build folder> <SDK folder> <build's bin> <host plixdump> <plixdump.exe>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
build=$1 sdk=$2 bin=$3 hostTool=$4 windowsTool=$5
name=$(basename "$sdk")

cmake --build "$build" --target sdk

expected="README.md
bin/plixglhelper64.dll
bin/plixglhelper64.pdb
include/plixglhelper.h
lib/cmake/plixglhelper64/plixglhelper64Config.cmake
lib/cmake/plixglhelper64/plixglhelper64ConfigVersion.cmake
lib/libplixglhelper64.dll.a
lib/plixglhelper64.lib
symbols/plixglhelper64.dll/KEY/plixglhelper64.dll
symbols/plixglhelper64.pdb/KEY/plixglhelper64.pdb"
[ -f "$hostTool" ] && expected+=$'\ntools/plixdump'
[ -f "$windowsTool" ] && expected+=$'\ntools/plixdump.exe'
expected=$(echo "$expected" | sort)

# The store's keys (code id, debug id) are the build's own; plixdump's tests read them.
listed=$(cd "$sdk" && find . -type f | sed 's|^\./||; s|^\(symbols/[^/]*\)/[0-9A-Fa-f]*/|\1/KEY/|' | sort)
[ "$listed" = "$expected" ] || fail "the folder holds: $listed"
for file in plixglhelper64.dll plixglhelper64.pdb; do
  cmp "$bin/$file" "$sdk"/symbols/$file/*/$file || fail "the store's $file differs from the build's"
done
for file in plixglhelper64.dll plixglhelper64.pdb libplixglhelper64.dll.a; do
  shipped=$sdk/$(echo "$expected" | grep -v "^symbols/" | grep "/$file$")
  cmp "$bin/$file" "$shipped" || fail "$file differs from the build's"
done

zipped=$(cmake -E tar tf "$sdk.zip" | grep -v '/$' | sed 's|^\([^/]*/symbols/[^/]*\)/[0-9A-Fa-f]*/|\1/KEY/|' | sort)
inZip=$(while read -r file; do echo "$name/$file"; done <<<"$expected")
[ "$zipped" = "$inZip" ] || fail "the zip holds: $zipped"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$sdk.zip")
diff -r "$sdk" "$unpacked/$name" || fail "the zip's files differ from the folder's"
echo "PASS: $name holds every file of the SDK and the zip the same"
