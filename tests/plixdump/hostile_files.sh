#!/bin/bash
# The desk's plixdump (the host build, no sanitizers) on hostile and huge files, each under a
# limit of 300 MB of address space: a device, a FIFO without a writer, a 3 GiB file, a dump that
# claims a 1 GiB log stream, and an allocation that fails. Each ends in a bounded report or in one
# line and exit code 2, never in an abort.
# Usage: hostile_files.sh <plixdump> <hostile_files>
set -u
plixdump=$1
maker=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
"$maker" "$work" || fail "cannot make the files"
mkfifo "$work/fifo"

# limited KB ARGS...: plixdump under an address-space limit; its exit code, $work/out, $work/err.
limited() {
    local kilobytes=$1
    shift
    (ulimit -v "$kilobytes" && timeout 60 "$plixdump" "$@") >"$work/out" 2>"$work/err"
}

# refused KB PROBLEM ARGS...: exit code 2, nothing on standard output, one line naming the problem.
refused() {
    local kilobytes=$1 problem=$2
    shift 2
    limited "$kilobytes" "$@"
    local status=$?
    [ "$status" -eq 2 ] && [ ! -s "$work/out" ] && [ "$(wc -l <"$work/err")" -eq 1 ] &&
        grep -q "$problem" "$work/err" ||
        fail "$*: exit code $status, standard error: $(head -c 300 "$work/err")"
}

for mode in "" --json --signature --log; do
    refused 300000 'not a regular file$' $mode /dev/zero
    refused 300000 'not a regular file$' $mode "$work/fifo"
done

limited 300000 "$work/huge-file.dmp" || fail "3 GiB file: $(cat "$work/err")"
grep -q '^threads: 2 ' "$work/out" || fail "3 GiB file: no report"

limited 300000 "$work/huge-log.dmp" || fail "1 GiB log stream: $(cat "$work/err")"
grep -q '^log tail: 1 line, 65536 bytes, the last of 1073741824 (1073676288 more not shown' \
    "$work/out" || fail "1 GiB log stream: $(grep '^log tail' "$work/out")"
limited 300000 --json "$work/huge-log.dmp" || fail "1 GiB log stream --json: $(cat "$work/err")"
grep -q '"bytes":1073741824' "$work/out" || fail "1 GiB log stream --json: no size"
(ulimit -v 300000 && "$plixdump" --log "$work/huge-log.dmp") | tail -c 14 >"$work/last"
[ "$(cat "$work/last")" = "the last line" ] || fail "--log of 1 GiB: the last bytes are $(cat "$work/last")"

# 16 MiB for the list, under a limit that leaves less than that once the program is loaded, but
# enough for a dump of the usual size.
limited 12000 "$work/huge-file.dmp" || fail "a small read under 12 MB: $(cat "$work/err")"
refused 12000 'big-list.dmp: out of memory$' "$work/big-list.dmp"
limited 300000 "$work/big-list.dmp" || fail "16 MiB list with room: $(cat "$work/err")"

echo "PASS: /dev/zero and a FIFO refused, 3 GiB and a 1 GiB log stream read in 300 MB, a failed allocation refused"
