#!/usr/bin/env bash
# Runs a consumer program (consumer.c) under Wine over an empty C:\plixum_log and checks what it
# leaves: the exit code 262 and, in its one log file, exactly the two lines that pass the filter
# (beside the note that forwarding is off).
# Usage: run_consumer.sh <folder of the program and the DLL> <program.exe>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
folder=$1 program=$2
name=${program%.exe}
# shellcheck source=cmake/wine-env.sh
. "$here/../../cmake/wine-env.sh"
logDirectory=$WINEPREFIX/drive_c/plixum_log
wineRun=$here/../../cmake/wine-run.sh

mkdir -p "$logDirectory"
rm -f "$logDirectory"/plixum*.log
# A Unix exit status keeps 8 bits of the code; cmd reports all of it (and exits with its own).
output=$(cd "$folder" && "$wineRun" cmd.exe /v:on /c "$program & echo exit code !ERRORLEVEL!" |
         tr -d '\r') || true
echo "$output"
[ "$(echo "$output" | tail -n 1)" = "exit code 262" ] || fail "$program did not exit with 262"

files=("$logDirectory"/plixum_glhelper_*.log)
[ ${#files[@]} = 1 ] && [ -f "${files[0]}" ] || fail "expected one log file, found: ${files[*]}"
expected="logged by the consumer through the import library
level 2 passes threshold 2"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{4}'
prefix="^$stamp\|$name\| Thread ID: [0-9]+ \|"
if grep -Evq "$prefix" "${files[0]}"; then
  fail "a line without the prefix of $name: $(grep -Ev "$prefix" "${files[0]}")"
fi
# The file is in text mode: each line feed became CR LF. With no hypervisor under Wine the first
# forwarded line faults, and the file says so once before the consumer's lines.
messages=$(sed -E "s/$prefix//" "${files[0]}" | tr -d '\r' |
           grep -Ev '^Host log forwarding off: exception 0xC0000096 at [0-9A-F]+$')
[ "$messages" = "$expected" ] || fail "log lines: $messages"
echo "PASS: $program exited with 262 and logged its two lines"
