#!/usr/bin/env bash
# Builds the target `sdk` and checks the result against the contract: the folder holds exactly the
# SDK's files (the dump readers when their builds made them), the product files are those of the
# build, and the zip holds the same files under the folder's name, byte for byte.
# (symbols/ is check_symbols.sh's: here only its four files are counted.)
# Usage: check_layout.sh <build folder> <SDK folder> <64-bit build's bin> <32-bit build's bin>
#                        <host plixdump> <plixdump.exe>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
build=$1 sdk=$2 bin=$3 bin32=$4 hostTool=$5 windowsTool=$6
name=$(basename "$sdk")

cmake --build "$build" --target sdk

expected="README.md
bin/plixglhelper32.dll
bin/plixglhelper32.pdb
bin/plixglhelper64.dll
bin/plixglhelper64.pdb
include/plixglhelper.h
lib/cmake/plixglhelper/plixglhelperConfig.cmake
lib/cmake/plixglhelper/plixglhelperConfigVersion.cmake
lib/cmake/plixglhelper64/plixglhelper64Config.cmake
lib/cmake/plixglhelper64/plixglhelper64ConfigVersion.cmake
lib/libplixglhelper32.dll.a
lib/libplixglhelper64.dll.a
lib/plixglhelper32.lib
lib/plixglhelper64.lib"
[ -f "$hostTool" ] && expected+=$'\ntools/plixdump'
[ -f "$windowsTool" ] && expected+=$'\ntools/plixdump.exe'
expected=$(echo "$expected" | sort)

symbols=$(cd "$sdk" && find symbols -type f | grep -Ec '^symbols/plixglhelper(32|64)\.(dll|pdb)/[0-9A-Fa-f]+/plixglhelper(32|64)\.(dll|pdb)$')
[ "$symbols" = 4 ] || fail "$symbols files in symbols/ where four belong"
listed=$(cd "$sdk" && find . -type f | sed 's|^\./||' | grep -v '^symbols/' | sort)
for file in plixglhelper64.dll plixglhelper64.pdb plixglhelper32.dll plixglhelper32.pdb; do
  from=$bin
  [[ "$file" == *32* ]] && from=$bin32
  cmp "$from/$file" "$sdk"/symbols/$file/*/$file || fail "the store's $file differs from the build's"
done
[ "$listed" = "$expected" ] || fail "the folder holds: $listed"
for file in plixglhelper64.dll plixglhelper64.pdb libplixglhelper64.dll.a \
            plixglhelper32.dll plixglhelper32.pdb libplixglhelper32.dll.a; do
  from=$bin
  [[ "$file" == *32* ]] && from=$bin32
  shipped=$sdk/$(echo "$expected" | grep "/$file$")
  cmp "$from/$file" "$shipped" || fail "$file differs from the build's"
done
expected=$(cd "$sdk" && find . -type f | sed 's|^\./||' | sort)

zipped=$(cmake -E tar tf "$sdk.zip" | grep -v '/$' | sort)
inZip=$(while read -r file; do echo "$name/$file"; done <<<"$expected")
[ "$zipped" = "$inZip" ] || fail "the zip holds: $zipped"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$sdk.zip")
diff -r "$sdk" "$unpacked/$name" || fail "the zip's files differ from the folder's"
echo "PASS: $name holds every file of the SDK and the zip the same"
