#!/usr/bin/env bash
# The SDK's symbols/ folder against each shipped DLL, read from the DLL's own headers: its PDB under
# <pdb name>/<GUID, no dashes><age, hex>/ as its CodeView record names them, and the DLL under
# <dll name>/<TimeDateStamp, %08X><SizeOfImage, %x>/, both the same bytes as in bin/.
# Usage: check_symbols.sh <SDK folder>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
sdk=$1

checked=0
for dll in "$sdk"/bin/*.dll; do
  name=$(basename "$dll")
  pdb=${name%.dll}.pdb
  identity=$(codeViewIdentity "$dll")
  guid=${identity%/*} age=${identity#*/}
  pdbPath=symbols/$pdb/${guid//-/}$(printf '%X' "$age")/$pdb
  headers=$(llvm-readobj-14 --file-headers "$dll")
  stamp=$(echo "$headers" | sed -n 's/^  TimeDateStamp: .*(0x\([0-9A-Fa-f]*\))$/\1/p')
  size=$(echo "$headers" | sed -n 's/^ *SizeOfImage: //p')
  dllPath=symbols/$name/$(printf '%08X%x' "0x$stamp" "$size")/$name
  cmp "$sdk/bin/$pdb" "$sdk/$pdbPath" || fail "no $pdbPath as bin/$pdb"
  cmp "$dll" "$sdk/$dllPath" || fail "no $dllPath as bin/$name"
  echo "$dllPath"
  echo "$pdbPath"
  checked=$((checked + 1))
done
stored=$(cd "$sdk/symbols" && find . -type f | wc -l)
[ "$checked" = 2 ] && [ "$stored" = 4 ] || fail "$checked DLLs in bin/, $stored files in symbols/"
echo "PASS: symbols/ holds both DLLs and PDBs where a symbol server looks"
