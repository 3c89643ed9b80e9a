#!/bin/bash
# plixdump over dumps of real panics as a support desk gets them from a fleet: two processes that
# panic at one site and one that panics at another (diag_test_child under Wine). Their signatures
# give two buckets and hold no process id, thread id or time; the frames are named with file and
# line from the build's folder, flat or laid out as a symbol store; --json gives one object per dump.
# Usage: fleet_check.sh <wine-run.sh> <diag_test_child.exe> <host plixdump> <symbols folder> <cmake>
#                       <llvm-readobj> <symbol-store.cmake>
set -u
wineRun=$1
child=$2
plixdump=$3
symbols=$4
cmake=$5
readobj=$6
storeScript=$7
here=$(dirname "$0")
. "$here/../support/panic_dump.sh"

# panicAt SCENARIO NAME: one panic of the child, its dump kept as $work/NAME.dmp.
panicAt() {
    rm -rf "$prefix"/drive_c/users/*/Temp/PLIX
    "$wineRun" "$child" "$1" >/dev/null 2>&1
    local dumps=("$prefix"/drive_c/users/*/Temp/PLIX/PLIX.dmp)
    [ -f "${dumps[0]}" ] || fail "no dump from the scenario $1"
    cp "${dumps[0]}" "$work/$2.dmp"
}
panicAt panic first
panicAt panic second
panicAt panic-other-site elsewhere

"$plixdump" --signature "$work/first.dmp" "$work/second.dmp" "$work/elsewhere.dmp" \
    >"$work/signatures.txt" 2>"$work/err.txt" || fail "--signature: $(cat "$work/err.txt")"
cut -f1 "$work/signatures.txt" >"$work/buckets.txt"
[ "$(wc -l <"$work/buckets.txt")" -eq 3 ] || fail "not one line per dump: $(cat "$work/signatures.txt")"
[ "$(sed -n 1p "$work/buckets.txt")" = "$(sed -n 2p "$work/buckets.txt")" ] ||
    fail "one site, two signatures: $(cat "$work/buckets.txt")"
[ "$(sed -n 1p "$work/buckets.txt")" != "$(sed -n 3p "$work/buckets.txt")" ] ||
    fail "two sites, one signature: $(cat "$work/buckets.txt")"
for name in first second; do
    report=$("$plixdump" "$work/$name.dmp")
    pid=$(echo "$report" | sed -n 's/^process \([0-9]*\), .*/\1/p')
    thread=$(echo "$report" | sed -n 's/^backtrace: thread \([0-9]*\), .*/\1/p')
    [ -n "$pid" ] && [ -n "$thread" ] || fail "no process or backtrace line in the report of $name"
    grep -Eq "(^|[^0-9])($pid|$thread)([^0-9]|$)" <(sed -n "/$name/p" "$work/signatures.txt" | cut -f1) &&
        fail "the signature holds the process or thread id: $(cat "$work/signatures.txt")"
    echo "$report" | grep -Eq '^  #2  diag_test_child\.exe\+0x[0-9a-f]+$' ||
        fail "no frame as module and offset: $(echo "$report" | sed -n '/^backtrace/,/^log tail/p')"
done
grep -q '2027\|T[0-9][0-9]:' "$work/buckets.txt" && fail "a time in the signature"

named=$("$plixdump" --symbols "$symbols" "$work/first.dmp" | sed -n '/^backtrace/,/^log tail/p')
echo "$named" | grep -Eq '^  #0  diag_test_child\.exe\+0x[0-9a-f]+  UMDebugBacktrace\(\)  .*backtrace\.cpp:[0-9]+$' ||
    fail "frame #0 not named: $named"
echo "$named" | grep -Eq '^  #2  diag_test_child\.exe\+0x[0-9a-f]+  .*panicOnce  .*diag_test_child\.cpp:[0-9]+$' ||
    fail "frame #2 not named: $named"
"$plixdump" --signature --symbols "$symbols" "$work/first.dmp" | grep -q '^panic: diag child N | `anonymous namespace.::panicOnce | ' ||
    fail "the named signature: $("$plixdump" --signature --symbols "$symbols" "$work/first.dmp")"

# The same names from the symbol-store layout, with the binary and the PDB in folders of their own.
mkdir "$work/empty"
"$cmake" -DREADOBJ="$readobj" -DBINARY="$symbols/diag_test_child.exe" \
    -DPDB="$symbols/diag_test_child.pdb" -DSTORE="$work/store" -P "$storeScript" >/dev/null ||
    fail "cannot lay out the symbol store"
stored=$("$plixdump" --symbols "$work/empty" --symbols "$work/store" "$work/first.dmp" |
    sed -n '/^backtrace/,/^log tail/p')
[ "$(echo "$stored" | sed -n 2,4p)" = "$(echo "$named" | sed -n 2,4p)" ] ||
    fail "the store's names differ from the flat folder's: $stored"
echo "$stored" | grep -q "^  symbols of diag_test_child.exe: $work/store/diag_test_child.exe/[0-9A-F]\{8\}[0-9a-f]*/diag_test_child.exe\$" ||
    fail "the binary was not found in the store: $(echo "$stored" | grep 'symbols of')"
rm -r "$work"/store/diag_test_child.pdb
"$plixdump" --symbols "$work/store" "$work/first.dmp" |
    grep -q '^  symbols of diag_test_child.exe: no diag_test_child.pdb with debug id [0-9A-F]\{33,\}$' ||
    fail "a missing PDB is not said: $("$plixdump" --symbols "$work/store" "$work/first.dmp" | grep 'symbols of')"

"$plixdump" --json "$work/first.dmp" "$work/second.dmp" "$work/elsewhere.dmp" >"$work/dumps.jsonl" ||
    fail "--json over three dumps"
[ "$(grep -c '^{.*"signature":"panic: diag child N | .*}$' "$work/dumps.jsonl")" -eq 3 ] ||
    fail "not one JSON object per dump"

echo "PASS: $(sort "$work/buckets.txt" | uniq -c | wc -l) buckets for 3 dumps; frames named:"
echo "$named" | sed -n 2,4p
