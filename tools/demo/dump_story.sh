#!/usr/bin/env bash
# Shows what a panic's minidump tells: the comment (panic text and banner), the exception, and the
# last lines of the log tail (the user stream 0x10001).
# Usage: dump_story.sh plixdump <plixdump> <dump>  |  dump_story.sh winedump <winedump> <dump>
set -uo pipefail
reader=$1
tool=$2
dump=$3
shownLines=6
logLine='^ *[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\|'

# plixdump prints the comment and the exception before the log tail; --log gives the tail alone.
withPlixdump() {
  local report
  report=$("$tool" "$dump") || { echo "plixdump failed on $dump"; return 1; }
  echo "$report" | sed -E "/$logLine/,\$d" | sed 's/^/  /'
  echo "  ... the last $shownLines lines of the log tail:"
  "$tool" --log "$dump" | tail -n "$shownLines" | sed 's/^/  /'
}

# winedump shows user streams as a hex dump ("NIY <type>"); this turns one back into its text.
streamText() {
  local type=$1
  sed -n "/^Stream \[[0-9]*\]: NIY $type\$/,/^Stream \[/p" "$listing" |
    sed -n 's/^    [0-9a-f]\{8\}: \(.\{48\}\).*/\1/p' | tr -d ' -' | sed 's/\(..\)/\\x\1/g' |
    while IFS= read -r escaped; do printf '%b' "$escaped"; done
}

withWinedump() {
  listing=$(mktemp)
  trap 'rm -f "$listing"' RETURN
  "$tool" dump "$dump" > "$listing" || { echo "winedump cannot read $dump"; return 1; }
  local comment logTail
  comment=$(streamText 10 | tr -d '\0')
  logTail=$(streamText 65537)
  [ -n "$comment" ] || { echo "no comment stream in $dump"; return 1; }
  [ -n "$logTail" ] || { echo "no log stream (0x10001) in $dump"; return 1; }
  echo "  (plixdump is not built yet: the streams as winedump lists them)"
  echo "  comment stream:"
  echo "$comment" | sed 's/^/    /'
  echo "  exception stream:"
  sed -n '/^Stream \[[0-9]*\]: Exception:/,/^Stream \[/p' "$listing" |
    grep -E '^  (ThreadId|ExceptionCode|ExceptionAddress):' | sed 's/^  /    /'
  echo "  log stream 0x10001, $(printf '%s\n' "$logTail" | wc -l) lines; the last $shownLines:"
  printf '%s\n' "$logTail" | tail -n "$shownLines" | sed 's/^/    /'
}

case $reader in
  plixdump) withPlixdump ;;
  winedump) withWinedump ;;
  *) echo "usage: $0 plixdump|winedump <tool> <dump>"; exit 2 ;;
esac
