#!/usr/bin/env bash
# Lays the SDK's DLLs and PDBs out under symbols/ as symbol servers and debuggers look them up:
#   <pdb name>/<GUID, upper case, no dashes><age, hex>/<pdb name>
#   <dll name>/<TimeDateStamp, %08X><SizeOfImage, %x>/<dll name>
# The PDB's GUID and age come from the PDB itself, the DLL's stamp and size from its headers.
# Usage: symbol_store.sh <SDK folder>
set -euo pipefail
sdk=$1

for dll in "$sdk"/bin/*.dll; do
  name=$(basename "$dll")
  pdb=${name%.dll}.pdb
  headers=$(llvm-readobj-14 --file-headers "$dll")
  stamp=$(echo "$headers" | sed -n 's/^  TimeDateStamp: .*(0x\([0-9A-Fa-f]*\))$/\1/p')
  size=$(echo "$headers" | sed -n 's/^ *SizeOfImage: //p')
  summary=$(llvm-pdbutil-14 dump --summary "$sdk/bin/$pdb")
  guid=$(echo "$summary" | sed -n 's/^ *GUID: {\(.*\)}/\1/p')
  age=$(echo "$summary" | sed -n 's/^ *Age: //p')
  [ -n "$stamp" ] && [ -n "$size" ] && [ -n "$guid" ] && [ -n "$age" ] ||
    { echo "symbol_store.sh: cannot read the identity of $name or $pdb" >&2; exit 1; }
  printf -v dllKey '%08X%x' "0x$stamp" "$size"
  guid=${guid//-/}
  printf -v pdbKey '%s%X' "${guid^^}" "$age"
  install -D -m 644 "$dll" "$sdk/symbols/$name/$dllKey/$name"
  install -D -m 644 "$sdk/bin/$pdb" "$sdk/symbols/$pdb/$pdbKey/$pdb"
done
