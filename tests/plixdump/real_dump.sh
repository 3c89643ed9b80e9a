#!/bin/bash
# plixdump.exe on the minidump of a real panic (diag_test_child under Wine, the product loaded): the
# same exception, modules and thread count as winedump reads, the panicking thread and the product's
# version; the backtrace's frames as module and offset; the comment and the log tail, when the dump
# carries them, hold the panic text. A truncated copy is refused with exit code 2 and one line on
# standard error. The child may be the 32-bit build's, whose dump is an x86 one.
# Usage: real_dump.sh <wine-run.sh> <diag_test_child.exe> <plixdump.exe> <winedump> <product version>
#                     <product: plixglhelper64 | plixglhelper32>
set -u
wineRun=$1
child=$2
plixdump=$3
winedump=$4
version=$5
product=$6
here=$(dirname "$0")
. "$here/../support/panic_dump.sh"

panicWithProduct
thread=$panicThread
[ -n "$thread" ] || fail "child did not report its thread: $(cat "$work/child.err")"
copyPanicDump

bash "$here/against_winedump.sh" "$winedump" "$work/PLIX.dmp" "$wineRun" "$plixdump" || exit 1

"$wineRun" "$plixdump" "$work/PLIX.dmp" >"$work/report.txt" 2>"$work/stderr.txt"
status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/stderr.txt" ] ||
    fail "exit code $status, standard error: $(cat "$work/stderr.txt")"
grep -q "^exception: code 0xcafebabe, thread $thread, address 0x[0-9a-f]* = [^ ]*+0x[0-9a-f]*\$" \
    "$work/report.txt" || fail "exception line: $(grep '^exception' "$work/report.txt")"
grep -Eq "^  0x[0-9a-f]{16}  0x[0-9a-f]{8}  ${version//./\\.} +.*\\\\$product\\.dll\$" \
    "$work/report.txt" || fail "no $product.dll $version in the module list"
grep -Eqi '^  0x[0-9a-f]{16}  0x[0-9a-f]{8}  [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+ +.*\\ntdll\.dll$' \
    "$work/report.txt" || fail "no ntdll.dll with a version in the module list"
# The backtrace stream's frames: the panicking thread's, as module and offset.
grep -q "^backtrace: thread $thread, [0-9]* frames, the first 2 in the library's fatal path\$" \
    "$work/report.txt" || fail "backtrace line: $(grep '^backtrace' "$work/report.txt")"
grep -Eq '^  #2  [^ ]+\.exe\+0x[0-9a-f]+$' "$work/report.txt" ||
    fail "no frame as module and offset: $(sed -n '/^backtrace/,/^log tail/p' "$work/report.txt")"
# The comment and the log tail both hold the panic text.
[ "$(sed -n '/^comment:/,/^exception:/p' "$work/report.txt" | grep -c 'Panic: diag child 7')" -ge 1 ] ||
    fail "no comment with the panic text"
[ "$(sed -n '/^log tail: /,/^modules: /p' "$work/report.txt" | grep -c 'diag child 7')" -ge 1 ] ||
    fail "no log tail with the panic text"

size=$(stat -c %s "$work/PLIX.dmp")
head -c $((size / 2)) "$work/PLIX.dmp" >"$work/half.dmp"
"$wineRun" "$plixdump" "$work/half.dmp" >"$work/half.out" 2>"$work/half.err"
status=$?
[ "$status" -eq 2 ] && [ ! -s "$work/half.out" ] && [ "$(wc -l <"$work/half.err")" -eq 1 ] &&
    grep -q '^plixdump: .*ends past the end of the file' "$work/half.err" ||
    fail "truncated copy: exit code $status, standard error: $(cat "$work/half.err")"

echo "PASS: exception on thread $thread, $product.dll $version, truncated copy refused: $(cat "$work/half.err")"
