#!/usr/bin/env bash
# A DLL whose only debug format is its PDB: no section named .debug*, and the CodeView record of
# its debug directory names the PDB's GUID and age.
# Usage: check_debug_info.sh <dll> <pdb>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
dll=$1 pdb=$2

sections=$(llvm-readobj-14 --sections "$dll" | sed -n 's/^ *Name: \([^ ]*\) .*/\1/p')
[ -n "$sections" ] || fail "no sections read from $dll"
if echo "$sections" | grep -q '^\.debug'; then
  fail "$dll carries $(echo "$sections" | grep '^\.debug' | tr '\n' ' ')"
fi

# The record holds the GUID's bytes as stored: its first three fields little-endian.
record=$(llvm-readobj-14 --coff-debug-directory "$dll")
read -r -a b <<<"$(echo "$record" | sed -n 's/^ *PDBGUID: (\(.*\))/\1/p')"
[ ${#b[@]} = 16 ] || fail "no CodeView record in $dll"
dllGuid="${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[*]:10}"
dllGuid=${dllGuid// /}
dllAge=$(echo "$record" | sed -n 's/^ *PDBAge: //p')

summary=$(llvm-pdbutil-14 dump --summary "$pdb")
pdbGuid=$(echo "$summary" | sed -n 's/^ *GUID: {\(.*\)}/\1/p')
pdbAge=$(echo "$summary" | sed -n 's/^ *Age: //p')
[ "$dllGuid/$dllAge" = "$pdbGuid/$pdbAge" ] ||
  fail "$dll names PDB $dllGuid age $dllAge; $pdb is $pdbGuid age $pdbAge"
echo "PASS: $(basename "$dll"): sections $(echo "$sections" | tr '\n' ' ')"
echo "      PDB $pdbGuid age $pdbAge"
