#!/usr/bin/env bash
# The Microsoft-ABI consumer: consumer.c compiled by clang for x86_64-pc-windows-msvc against the
# SDK's include folder and linked by lld-link against the SDK's .lib and the system's kernel32
# import library only, with its own entry point and no C runtime. Its import table must name each
# export it uses with the .def's ordinal and no DLL but KERNEL32 and the product; then it runs.
# Usage: msvc_consumer.sh <SDK folder> <work folder> <kernel32 import library> <.def>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
sdk=$1 work=$2 kernel32=$3 def=$4

rm -rf "$work"
mkdir -p "$work"
clang-14 --target=x86_64-pc-windows-msvc -std=c99 -pedantic -Wall -Wextra -Werror -O1 \
    -DCONSUMER_WITHOUT_CRT -I "$sdk/include" -c "$here/consumer.c" -o "$work/consumer.obj"
lld-link-14 /nologo /nodefaultlib /entry:consumerStart /subsystem:console \
    /out:"$work/msvc_consumer.exe" "$work/consumer.obj" "$sdk/lib/plixglhelper64.lib" "$kernel32"

imports=$(llvm-readobj-14 --coff-imports "$work/msvc_consumer.exe")
dlls=$(echo "$imports" | sed -n 's/^ *Name: //p' | sort | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll plixglhelper64.dll " ] || fail "imports from: $dlls"
# It uses every export: each must come with the .def's ordinal, which llvm-readobj prints as the
# import's hint.
expected=$(sed -nE 's/^\s+(PLIXGLHelper\w+) @([0-9]+).*/\1 (\2)/p' "$def" | sort)
actual=$(echo "$imports" |
         awk '/Name: /{dll=$2} dll=="plixglhelper64.dll" && /Symbol: /{print $2, $3}' | sort)
[ -n "$expected" ] && [ "$actual" = "$expected" ] ||
  fail "imports from plixglhelper64.dll: $actual; the .def says: $expected"

cp "$sdk/bin/plixglhelper64.dll" "$work/"
"$here/run_consumer.sh" "$work" msvc_consumer.exe
