#!/usr/bin/env bash
# Shows what a panic's minidump tells, read by plixdump: the comment (panic text and banner), the
# exception, and the last lines of the log tail (the user stream 0x10001).
# Usage: dump_story.sh <plixdump> <dump>
set -uo pipefail
tool=$1
dump=$2
shownLines=6
logLine='^ *[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\|'

# plixdump prints the comment and the exception before the log tail; --log gives the tail alone.
report=$("$tool" "$dump") || { echo "plixdump failed on $dump"; exit 1; }
echo "$report" | sed -E "/$logLine/,\$d" | sed 's/^/  /'
echo "  ... the last $shownLines lines of the log tail:"
"$tool" --log "$dump" | tail -n "$shownLines" | sed 's/^/  /'
