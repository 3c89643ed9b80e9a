#!/usr/bin/env bash
# make demo: the main job end to end, then the fatal path.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build/windows/bin
. "$root/cmake/wine-env.sh"
prefix=$WINEPREFIX
run() { (cd "$bin" && "$root/cmake/wine-run.sh" "$@"); }

mkdir -p "$prefix/drive_c/plixum_log"
echo "== logging: a driver's run, both sinks =="
run demo.exe || exit 1

echo
echo "== the same run in a 32-bit process (WoW64), through plixglhelper32.dll =="
(cd "$root/build/windows32/bin" && "$root/cmake/wine-run.sh" demo.exe) || exit 1

echo
echo "== the fatal path: a panic in a process that logs to a file =="
# Point the symbol search path at the build so that the backtrace names functions and lines.
# The 64-bit view: with wine32 installed `reg` may be the 32-bit one, which writes Wow6432Node.
run reg add 'HKLM\Software\Tovari, Inc.\Tovari QUIL' /v DebugSearchPath /t REG_SZ /reg:64 \
    /d "$(cd "$bin" && setarch -R winepath -w . 2>/dev/null)" /f >/dev/null 2>&1
before=$(ls -t "$prefix"/drive_c/plixum_log/plixum*.log 2>/dev/null | head -1)
output=$(mktemp)
trap 'rm -f "$output"' EXIT
run demo_panic.exe > "$output"
status=$?
echo "exit code: $status"
echo "standard output: $(tr -d '\r' < "$output")"
log=$(ls -t "$prefix"/drive_c/plixum_log/plixum*.log | head -1)
[ "$log" != "$before" ] || { echo "no log file from the panic run"; exit 1; }
echo "log ($(basename "$log")):"
# The minidump's callback names every module and thread; those lines are counted, not shown.
detail='WDDMCoreDump: Including thread|WDDMCoreDump: including module|^  (checksum|image file|file version)'
tr -d '\r' < "$log" | sed 's/^[^|]*|[^|]*| Thread ID: [0-9]* |//' | grep -Ev "$detail" | sed 's/^/  /'
echo "  ($(tr -d '\r' < "$log" | sed 's/^[^|]*|[^|]*| Thread ID: [0-9]* |//' | grep -Ec "$detail") module and thread lines of the minidump not shown)"
dumps=$(ls -d "$prefix"/drive_c/users/*/Temp/PLIX 2>/dev/null | head -1)
if [ -f "$dumps/PLIX.dmp" ]; then
  echo "minidump: $dumps/PLIX.dmp, $(stat -c %s "$dumps/PLIX.dmp") bytes, $(ls "$dumps" | grep -c 'PLIX-[0-9].dmp') older generations kept"
else
  echo "no minidump was written"
  exit 1
fi

echo
echo "== the dump's story, as whoever receives PLIX.dmp reads it =="
"$root/tools/demo/dump_story.sh" "$root/build/host/bin/plixdump" "$dumps/PLIX.dmp" || exit 1

echo
echo "== at the support desk: the dump's bucket, and its frames named from the build's symbols =="
plixdump=$root/build/host/bin/plixdump
echo "signature: $("$plixdump" --signature --symbols "$bin" "$dumps/PLIX.dmp" | cut -f1)"
"$plixdump" --symbols "$bin" "$dumps/PLIX.dmp" | sed -n '/^backtrace: /,/^log tail: /p' |
    sed '$d' | sed 's/^/  /'
[ "$status" = 1 ]
