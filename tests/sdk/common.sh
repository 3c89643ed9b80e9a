# shellcheck shell=bash
# Sourced by the SDK test scripts: where they are, and how they fail.
# shellcheck disable=SC2034  # read by the scripts that source this
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAIL: $*"
  exit 1
}

# The PDB that a DLL's CodeView record names, as "<GUID>/<age>": the GUID in its registry form
# (the record holds its bytes as stored, the first three fields little-endian).
codeViewIdentity() {
  local record
  record=$(llvm-readobj-14 --coff-debug-directory "$1")
  read -r -a b <<<"$(echo "$record" | sed -n 's/^ *PDBGUID: (\(.*\))/\1/p')"
  [ ${#b[@]} = 16 ] || fail "no CodeView record in $1"
  local guid="${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[*]:10}"
  echo "${guid// /}/$(echo "$record" | sed -n 's/^ *PDBAge: //p')"
}
