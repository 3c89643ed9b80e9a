#!/usr/bin/env bash
# The Microsoft-ABI consumer: consumer.c compiled by clang for <arch>-pc-windows-msvc against the
# SDK's include folder, with a default calling convention (cdecl, or stdcall or vectorcall as /Gz
# and /Gv make it), and linked by lld-link against the SDK's .lib of that architecture and the
# system's kernel32 import library only, with its own entry point and no C runtime. Its import table
# must name each export it uses with the .def's ordinal and no DLL but KERNEL32 and the product;
# then it runs.
# Usage: msvc_consumer.sh <SDK folder> <work folder> <kernel32 import library> <.def>
#                         <x86_64 | i686> <cdecl | stdcall | vectorcall>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
sdk=$1 work=$2 kernel32=$3 def=$4 arch=$5 convention=$6
# On x86 lld-link asks for safe exception handler tables by default, which the objects of MinGW's
# kernel32 import library do not carry.
case $arch in
  x86_64) product=plixglhelper64 safeSeh=() ;;
  i686) product=plixglhelper32 safeSeh=(/safeseh:no) ;;
  *) fail "no SDK DLL for $arch" ;;
esac

rm -rf "$work"
mkdir -p "$work"
clang-14 --target="$arch-pc-windows-msvc" -std=c99 -pedantic -Wall -Wextra -Werror -O1 \
    -Xclang -fdefault-calling-conv="$convention" \
    -DCONSUMER_WITHOUT_CRT -I "$sdk/include" -c "$here/consumer.c" -o "$work/consumer.obj"
lld-link-14 /nologo /nodefaultlib /entry:consumerStart /subsystem:console "${safeSeh[@]}" \
    /out:"$work/msvc_consumer.exe" "$work/consumer.obj" "$sdk/lib/$product.lib" "$kernel32"

imports=$(llvm-readobj-14 --coff-imports "$work/msvc_consumer.exe")
dlls=$(echo "$imports" | sed -n 's/^ *Name: //p' | sort | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll $product.dll " ] || fail "imports from: $dlls"
# It uses every export: each must come with the .def's ordinal, which llvm-readobj prints as the
# import's hint, and by its undecorated name.
expected=$(sed -nE 's/^\s+(PLIXGLHelper\w+) @([0-9]+).*/\1 (\2)/p' "$def" | sort)
actual=$(echo "$imports" |
         awk -v dll="$product.dll" '/Name: /{name=$2} name==dll && /Symbol: /{print $2, $3}' | sort)
[ -n "$expected" ] && [ "$actual" = "$expected" ] ||
  fail "imports from $product.dll: $actual; the .def says: $expected"

cp "$sdk/bin/$product.dll" "$work/"
"$here/run_consumer.sh" "$work" msvc_consumer.exe
