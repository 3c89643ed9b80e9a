#!/bin/bash
# Reads one dump with plixdump and with winedump, a reader that shares no code with it, and
# compares what both show: the exception's code, thread and address, each module's base, size,
# file version and name, and the number of threads.
# Usage: against_winedump.sh <winedump> <dump> <plixdump command...>
set -u
winedump=$1
dump=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

"$@" "$dump" >"$work/report.txt" 2>"$work/stderr.txt" || fail "plixdump: $(cat "$work/stderr.txt")"
"$winedump" dump "$dump" >"$work/winedump.txt" || fail "winedump cannot read $dump"

# Both as lines "exception CODE THREAD ADDRESS", "module BASE SIZE VERSION NAME", "threads N",
# numbers in hexadecimal without leading zeros.
awk '
function hex(text) { sub(/^0x0*/, "0x", text); return text == "0x" ? "0x0" : text }
/^exception: / { gsub(/,/, ""); printf "exception %s 0x%x %s\n", hex($3), $5, hex($7) }
/^  0x[0-9a-f]+  0x[0-9a-f]+  / {
    name = $0; sub(/^  [^ ]+  [^ ]+  [^ ]+ +[^ ]+ +/, "", name)
    print "module", hex($1), hex($2), $3, name
}
/^threads: / { print "threads", $2 }
' "$work/report.txt" | sort >"$work/plixdump.lines"

awk '
function flush() { if (name != "") print "module", base, sprintf("0x%x", size), version, name; name = "" }
/^Stream \[/ {
    flush(); pe = /Modules \(PE\)/; exception = /: Exception:/
    if (/: Threads: /) { count = $0; sub(/.*Threads: /, "", count); print "threads", count }
    next
}
pe && /^  Module #/ { flush() }
pe && /^    BaseOfImage:/ { base = $2 }
pe && /^    SizeOfImage:/ { size = $2 }
pe && /^    ModuleName:/ { name = $0; sub(/^    ModuleName: L"/, "", name); sub(/"$/, "", name); gsub(/\\\\/, "\\", name) }
pe && /^      dwSignature:/ { versioned = ($2 == "feef04bd") }
pe && /^      dwFileVersion:/ { version = $2; gsub(/,/, ".", version); if (!versioned) version = "-" }
exception && /^  ThreadId:/ { thread = $2 }
exception && /^  ExceptionCode:/ { code = $2 }
exception && /^  ExceptionAddress:/ { printf "exception %s %s %s\n", code, thread, $2 }
END { flush() }
' "$work/winedump.txt" | sort >"$work/winedump.lines"

grep -q '^module ' "$work/winedump.lines" || fail "winedump shows no module in $dump"
grep -q '^exception ' "$work/winedump.lines" || fail "winedump shows no exception in $dump"
diff "$work/winedump.lines" "$work/plixdump.lines" >"$work/diff.txt" ||
    fail "plixdump (>) and winedump (<) differ on $dump: $(cat "$work/diff.txt")"
echo "PASS: $(grep -c '^module ' "$work/plixdump.lines") modules, the exception and the thread count as winedump reads them"
