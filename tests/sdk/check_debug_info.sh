#!/usr/bin/env bash
# A DLL or program whose only debug format is its PDB: no section named .debug*, and the CodeView
# record of its debug directory names the PDB by file name, GUID and age. The PDB's source paths are
# relative to the repository.
# Usage: check_debug_info.sh <dll or exe> <pdb>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
dll=$1 pdb=$2

sections=$(llvm-readobj-14 --sections "$dll" | sed -n 's/^ *Name: \([^ ]*\) .*/\1/p')
[ -n "$sections" ] || fail "no sections read from $dll"
if echo "$sections" | grep -q '^\.debug'; then
  fail "$dll carries $(echo "$sections" | grep '^\.debug' | tr '\n' ' ')"
fi

identity=$(codeViewIdentity "$dll")
dllGuid=${identity%/*} dllAge=${identity#*/}
# The record names the PDB by its file name alone: a debugger looks it up by that name.
pdbName=$(llvm-readobj-14 --coff-debug-directory "$dll" | sed -n 's/^ *PDBFileName: //p')
[ "$pdbName" = "$(basename "$pdb")" ] || fail "$dll names its PDB as $pdbName"

summary=$(llvm-pdbutil-14 dump --summary "$pdb")
pdbGuid=$(echo "$summary" | sed -n 's/^ *GUID: {\(.*\)}/\1/p')
pdbAge=$(echo "$summary" | sed -n 's/^ *Age: //p')
[ "$dllGuid/$dllAge" = "$pdbGuid/$pdbAge" ] ||
  fail "$dll names PDB $dllGuid age $dllAge; $pdb is $pdbGuid age $pdbAge"
absolute=$(llvm-pdbutil-14 dump --string-table "$pdb" | grep -E "'([A-Za-z]:)?[/\\\\].*\.(cpp|h)'" |
           grep -Ev "'/usr/" || true)
[ -z "$absolute" ] || fail "$pdb holds absolute source paths: $absolute"
echo "PASS: $(basename "$dll"): sections $(echo "$sections" | tr '\n' ' ')"
echo "      PDB $pdbGuid age $pdbAge"
