#!/usr/bin/env bash
# The CMake consumer (consumer/) with the project's MinGW toolchain file and CMAKE_PREFIX_PATH at
# the SDK folder.
#   cmake_consumer.sh accept <version> ...: configures with the MinGW import library, builds, runs.
#   cmake_consumer.sh reject <version> ...: configure fails, on the version of the package it found.
# Further arguments: <SDK folder> <work folder> <toolchain file> <the SDK's version>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
mode=$1 requested=$2 sdk=$3 work=$4 toolchain=$5 sdkVersion=$6

rm -rf "$work"
status=0
configure=$(cmake -S "$here/consumer" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_PREFIX_PATH="$sdk" -DPLIX_REQUESTED_VERSION="$requested" 2>&1) || status=$?
echo "$configure"
if [ "$mode" = reject ]; then
  [ "$status" != 0 ] || fail "a request for $requested was accepted"
  refused=$(echo "$configure" | tr -s ' \n' ' ')
  [[ "$refused" == *"compatible with requested version \"$requested\""* ]] &&
    [[ "$refused" == *"plixglhelper64Config.cmake, version: $sdkVersion"* ]] ||
    fail "configure did not fail on the version"
  echo "PASS: a request for $requested is refused by version $sdkVersion"
  exit 0
fi
[ "$status" = 0 ] || fail "configure failed"
chosen="plixglhelper64 $sdkVersion, import library $sdk/lib/libplixglhelper64.dll.a"
[[ "$configure" == *"$chosen"* ]] ||
  fail "the MinGW toolchain did not get the MinGW import library"
cmake --build "$work"
"$here/run_consumer.sh" "$work" cmake_consumer.exe
