#!/bin/bash
# Reads the minidump of a real panic back with winedump, a reader that shares no code with ours:
# the exception stream must carry 0xCAFEBABE, the panicking thread and a context inside
# CoreDump_CoreDump, and the module list must hold the product (plixglhelper64.dll or
# plixglhelper32.dll, by the build's width).
# Usage: dump_check.sh <wine-run.sh> <diag_test_child.exe> <winedump> <64|32>
set -u
wineRun=$1
child=$2
winedump=$3
bits=$4
product=plixglhelper$bits.dll
. "$(dirname "$0")/../support/panic_dump.sh"

panicWithProduct
[ "$panicStatus" -eq 1 ] || fail "exit code $panicStatus, stderr: $(cat "$work/child.err")"
tr -d '\r' <"$work/child.out" | grep -qx 'Panic: diag child 7' ||
    fail "standard output: $(cat "$work/child.out")"

thread=$panicThread
coreDump=$(sed -n 's/^coredump \([0-9A-Fa-f]*\)\r*$/\1/p' "$work/child.err")
[ -n "$thread" ] && [ -n "$coreDump" ] || fail "child did not report itself: $(cat "$work/child.err")"

copyPanicDump
"$winedump" dump "$work/PLIX.dmp" >"$work/dump.txt" || fail "winedump cannot read the panic's dump"

grep -q '^Signature: 0x504d444d (MDMP)' "$work/dump.txt" || fail "not a minidump"
sed -n '/^Stream \[[0-9]*\]: Exception:/,/^Stream \[/p' "$work/dump.txt" >"$work/exception.txt"
[ -s "$work/exception.txt" ] || fail "no exception stream"
grep -q '^  ExceptionCode: 0xcafebabe$' "$work/exception.txt" || fail "exception code: $(grep ExceptionCode "$work/exception.txt")"
expectedThread=$(printf '0x%x' "$thread")
grep -q "^  ThreadId: $expectedThread\$" "$work/exception.txt" ||
    fail "exception thread is not $expectedThread: $(grep ThreadId "$work/exception.txt")"

# Rip sits at offset 0xf8 of the x64 CONTEXT: the second half of the context dump's 000000f0 row.
# Eip at 0xb8 of the x86 one: the first four bytes of the second half of its 000000b0 row.
if [ "$bits" = 64 ]; then row=000000f0 more=7; else row=000000b0 more=3; fi
ripBytes=$(sed -n '/ThreadContext:/,$p' "$work/exception.txt" | sed -n "s/^ *$row: .*-\(\([0-9a-f][0-9a-f] \)\{$more\}[0-9a-f][0-9a-f]\).*/\1/p" | head -1)
[ -n "$ripBytes" ] || fail "no context in the exception stream"
rip=$(echo "$ripBytes" | awk '{ for (i = NF; i >= 1; i--) printf "%s", $i }')
offset=$(( 0x$rip - 0x$coreDump ))
# CoreDump_CoreDump is a few hundred bytes long.
[ "$offset" -ge 0 ] && [ "$offset" -lt 1024 ] ||
    fail "context rip 0x$rip is not inside CoreDump_CoreDump at 0x$coreDump"

sed -n '/^Stream \[[0-9]*\]: Modules (PE)/,/^Stream \[/p' "$work/dump.txt" >"$work/modules.txt"
grep -qi "ModuleName: L\".*\\\\\\\\${product//./\\.}\"" "$work/modules.txt" || fail "$product missing from the module list"
grep -qi 'ModuleName: L".*\\\\diag_test_child\.exe"' "$work/modules.txt" || fail "diag_test_child.exe missing from the module list"

echo "PASS: exception 0xcafebabe on thread $expectedThread, rip 0x$rip = CoreDump_CoreDump+$offset, $product listed"
