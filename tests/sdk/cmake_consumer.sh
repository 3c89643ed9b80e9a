#!/usr/bin/env bash
# The CMake consumer (consumer/), configured with a toolchain file and CMAKE_PREFIX_PATH at the SDK
# folder, asking for a version. With an import library's file name as the last argument, the
# package must be accepted with that import library, and the program built and run; with
# "refused", configure must fail on the version of the package it found.
# Usage: cmake_consumer.sh <SDK folder> <SDK version> <work folder> <toolchain file>
#                          <requested version> <import library file name | refused>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
sdk=$1 sdkVersion=$2 work=$3 toolchain=$4 requested=$5 outcome=$6

rm -rf "$work"
status=0
configure=$(cmake -S "$here/consumer" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_PREFIX_PATH="$sdk" -DPLIX_REQUESTED_VERSION="$requested" 2>&1) || status=$?
echo "$configure"
if [ "$outcome" = refused ]; then
  [ "$status" != 0 ] || fail "a request for $requested was accepted"
  refusal=$(echo "$configure" | tr -s ' \n' ' ')
  [[ "$refusal" == *"compatible with requested version \"$requested\""* ]] &&
    [[ "$refusal" == *"plixglhelper64Config.cmake, version: $sdkVersion"* ]] ||
    fail "configure did not fail on the version"
  echo "PASS: a request for $requested is refused by version $sdkVersion"
  exit 0
fi
[ "$status" = 0 ] || fail "configure failed"
[[ "$configure" == *"plixglhelper64 $sdkVersion, import library $sdk/lib/$outcome"* ]] ||
  fail "the package did not give $outcome"
cmake --build "$work"
"$here/run_consumer.sh" "$work" cmake_consumer.exe
