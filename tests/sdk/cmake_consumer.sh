#!/usr/bin/env bash
# The CMake consumer (consumer/), configured with a toolchain file and CMAKE_PREFIX_PATH at the SDK
# folder, asking for a package and a version. With an import library's file name as the last
# argument, the package must be accepted with that import library, and the program built and run;
# with "refused", configure must fail on the version of the package it found; with
# "refused-architecture", on the architecture.
# Usage: cmake_consumer.sh <SDK folder> <SDK version> <work folder> <toolchain file> <package>
#                          <requested version> <import library | refused | refused-architecture>
set -euo pipefail
# shellcheck source=tests/sdk/common.sh
. "$(dirname "$0")/common.sh"
sdk=$1 sdkVersion=$2 work=$3 toolchain=$4 package=$5 requested=$6 outcome=$7

rm -rf "$work"
status=0
configure=$(cmake -S "$here/consumer" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_PREFIX_PATH="$sdk" -DPLIX_PACKAGE="$package" -DPLIX_REQUESTED_VERSION="$requested" \
            2>&1) || status=$?
echo "$configure"
if [ "$outcome" = refused-architecture ]; then
  [ "$status" != 0 ] || fail "a build for another architecture was accepted"
  refusal=$(echo "$configure" | tr -s ' \n' ' ')
  [[ "$refusal" == *"has DLLs for x64 and x86 only; this build is for"* ]] ||
    fail "configure did not fail on the architecture"
  echo "PASS: a build for another architecture is refused"
  exit 0
fi
if [ "$outcome" = refused ]; then
  [ "$status" != 0 ] || fail "a request for $requested was accepted"
  refusal=$(echo "$configure" | tr -s ' \n' ' ')
  [[ "$refusal" == *"compatible with requested version \"$requested\""* ]] &&
    [[ "$refusal" == *"${package}Config.cmake, version: $sdkVersion"* ]] ||
    fail "configure did not fail on the version"
  echo "PASS: a request for $requested is refused by version $sdkVersion"
  exit 0
fi
[ "$status" = 0 ] || fail "configure failed"
[[ "$configure" == *"$package $sdkVersion, import library $sdk/lib/$outcome"* ]] ||
  fail "the package did not give $outcome"
cmake --build "$work"
"$here/run_consumer.sh" "$work" cmake_consumer.exe
