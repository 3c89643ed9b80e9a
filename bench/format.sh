#!/usr/bin/env bash
# Instructions per call of the format engine and its baselines, counted by callgrind in
# bench_format's call loop alone (runFormatCalls), with ratios ours/baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/host/bin/bench_format
calls=${FORMAT_CALLS:-20000}
if [ ! -x "$bench" ] || ! command -v valgrind >/dev/null; then
  echo "format.sh: needs $bench (host build) and valgrind" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Valgrind 3.19 cannot read clang 14's DWARF 5; the symbol table is enough to find the loop.
objcopy --strip-debug "$bench" "$work/bench_format"

# Instructions per call of one case and implementation, or n/a when it has no such call.
count() {
  local out="$work/callgrind.$1.$2"
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*runFormatCalls*' \
       "$work/bench_format" --callgrind "$1" "$2" "$calls" >/dev/null 2>&1; then
    echo n/a
    return
  fi
  awk -v calls="$calls" '/^totals:/ { printf "%.0f", $2 / calls }' "$out"
}

ratio() {
  if [ "$2" = n/a ] || [ "$2" = 0 ]; then echo n/a; else awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; fi
}

printf 'format engine: instructions per call (callgrind, %d calls)\n' "$calls"
printf '%-22s %8s %8s %8s %8s %8s %8s %8s\n' case ours glibc stb fmt /glibc /stb /fmt
for name in $("$work/bench_format" --list); do
  ours=$(count "$name" ours); glibc=$(count "$name" glibc); stb=$(count "$name" stb); fmt=$(count "$name" fmt)
  printf '%-22s %8s %8s %8s %8s %8s %8s %8s\n' "$name" "$ours" "$glibc" "$stb" "$fmt" \
    "$(ratio "$ours" "$glibc")" "$(ratio "$ours" "$stb")" "$(ratio "$ours" "$fmt")"
done
