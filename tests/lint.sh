#!/usr/bin/env bash
# make lint: no Wine prefix under HOME, formatting, clang-tidy over the three builds' compilation
# databases, cppcheck. Clean or non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
status=0

# Every script and test runs Wine in the prefix of cmake/wine-env.sh: a Wine prefix under HOME named
# in any of them (the user's own, with their real logs and dumps) is a fault.
echo "== Wine prefix =="
if git ls-files -z -- ':!*.md' | xargs -0 grep -nE '(\$HOME|\$\{HOME[^}]*\}|~)"?/\.wine\b'; then
  status=1
fi

echo "== clang-format =="
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror || status=1

# tests/string and tests/hostsim join the run once their own renames have landed.
tidySources="$PWD/(lib|glhelper|tools|bench|tests/(?!string/|hostsim/)[^/]+)/.*\.cpp$"
for preset in windows windows32 host; do
  echo "== clang-tidy ($preset) =="
  run-clang-tidy-14 -quiet -p "build/$preset" -j "$jobs" "$tidySources" \
      > "build/$preset/clang-tidy.txt" 2>&1
  if grep -E "(warning|error):" "build/$preset/clang-tidy.txt"; then
    status=1
  fi
done

echo "== cppcheck =="
cppcheck --quiet --enable=warning,performance,portability --std=c++20 --language=c++ \
    --inline-suppr --error-exitcode=1 -I. -D_WIN32 -D_WIN64 -D__x86_64__ \
    --suppress=missingIncludeSystem lib glhelper tools || status=1

[ "$status" = 0 ] && echo "lint: clean"
exit $status
