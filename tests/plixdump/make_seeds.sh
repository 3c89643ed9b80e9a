#!/bin/bash
# Remakes fuzz_dump's committed seeds in tests/plixdump/corpus_dump: the dumps of two real panics
# of diag_test_child under Wine (with the product loaded and without), trimmed of their memory, and the
# dumps that seed_tool composes with the library's own streams. Run after `make build`; the prefix
# is the tests' own (cmake/wine-env.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
corpus=tests/plixdump/corpus_dump
. cmake/wine-env.sh
prefix=$WINEPREFIX
mkdir -p "$corpus"
cmake/wine-session.sh
for scenario in "panic dll" "panic"; do
    rm -rf "$prefix"/drive_c/users/*/Temp/PLIX
    cmake/wine-run.sh build/windows/bin/diag_test_child.exe $scenario >/dev/null 2>&1 || true
    build/host/bin/seed_tool trim "$prefix"/drive_c/users/*/Temp/PLIX/PLIX.dmp \
        "$corpus/wine-${scenario// /-}.dmp"
done
rm -rf "$prefix"/drive_c/users/*/Temp/PLIX
rm -f "$prefix"/drive_c/plixum_log/plixum*.log
build/host/bin/seed_tool compose "$corpus"
ls -l "$corpus"
