#!/usr/bin/env bash
# make lint: no Wine prefix under HOME, formatting, clang-tidy over the three builds' compilation
# databases, the house rules that clang-tidy cannot check, cppcheck. Clean or non-zero.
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

# The product is linted in every build (what differs by architecture lives there); a test file only
# in the first build that compiles it, so that make test's lint stays short on two cores.
filesOf() {
  grep -oE '"file": *"[^"]*"' "build/$1/compile_commands.json" | sed -E 's/.*"([^"]*)"$/\1/' |
      grep "^$PWD/tests/" | sort -u
}
linted=""
for preset in windows windows32 host; do
  echo "== clang-tidy ($preset) =="
  tests=$(comm -23 <(filesOf "$preset") <(printf '%s\n' $linted | sort -u))
  linted="$linted $tests"
  run-clang-tidy-14 -quiet -p "build/$preset" -j "$jobs" "$PWD/(lib|glhelper|tools|bench)/.*\.cpp$" \
      $(printf '^%s$ ' $tests) > "build/$preset/clang-tidy.txt" 2>&1
  if grep -E "(warning|error):" "build/$preset/clang-tidy.txt"; then
    status=1
  fi
done

# ---- House rules that clang-tidy 14 cannot check (docs/style.md) ----

# A file-private helper lives in an anonymous namespace, never behind `static` (C files aside).
echo "== house: no file-scope static =="
if git grep -nE '^(inline |constexpr )*static ' -- 'lib/*.cpp' 'lib/*.h' 'glhelper/*.cpp' \
    'glhelper/*.h' 'tools/*.cpp' 'tools/*.h' 'bench/*.cpp' 'tests/hostsim/*.cpp' 'tests/hostsim/*.h'; then
  status=1
fi

# An <module>_internal.h is for its own folder and for that folder's or that module's tests.
echo "== house: _internal.h included only by its module and its tests =="
while IFS=: read -r file _ line; do
  header=$(sed -E 's/^#include "([^"]*)".*/\1/' <<< "$line")
  case $header in */*) folder=$(dirname "$header") ;; *) folder=$(dirname "$file") ;; esac
  module=$(basename "$header" _internal.h)
  case $file in
    "$folder"/* | tests/"$(basename "$folder")"/* | tests/"$module"/*) ;;
    *) echo "$file: includes $header from outside its module"; status=1 ;;
  esac
done < <(git grep -nE '^#include "[^"]*_internal\.h"' -- '*.cpp' '*.h' '*.c')

# clang-tidy lets a public-shaped name pass anywhere; declared in a lib/ _internal.h, a function is
# shared inside its module only, so it is lowerCamelCase. Record_Verb stays for a real record (a
# struct defined in the module's folder), as FormatSink_Flush.
echo "== house: _internal.h functions are lowerCamelCase =="
declaration='^(\[\[[a-z]+\]\] )?[A-Za-z_][^(;=#/]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\('
for header in $(git ls-files 'lib/*_internal.h'); do
  while IFS=: read -r number line; do
    name=$(sed -E "s/$declaration.*/\2/" <<< "$line")
    prefix=${name%%_*}
    if [[ $name =~ ^[a-z] ]]; then continue; fi
    if [[ $name == *_* ]] &&
        grep -qE "^(struct|class|union) $prefix\b" "$(dirname "$header")"/*.h; then
      continue
    fi
    echo "$header:$number: $name is shared inside its module: lowerCamelCase, no module prefix"
    status=1
  done < <(grep -nE "$declaration" "$header" | grep -vE '^[0-9]+:(return|using|typedef) ')
done

# ---- end of the house rules ----

echo "== cppcheck =="
cppcheck --quiet --enable=warning,performance,portability --std=c++20 --language=c++ \
    --inline-suppr --error-exitcode=1 -I. -D_WIN32 -D_WIN64 -D__x86_64__ \
    --suppress=missingIncludeSystem lib glhelper tools || status=1

[ "$status" = 0 ] && echo "lint: clean"
exit $status
