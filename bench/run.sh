#!/usr/bin/env bash
# Runs every benchmark of both builds; each prints its ratios against baselines of the same run.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
for bench in build/host/bin/bench_*; do
  [ -x "$bench" ] || continue
  echo "### $(basename "$bench")"
  "$bench" || status=1
done
for bench in build/windows/bin/bench_*.exe; do
  [ -f "$bench" ] || continue
  echo "### $(basename "$bench")"
  (cd build/windows/bin && ../../../cmake/wine-run.sh "./$(basename "$bench")") || status=1
done
for script in bench/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "### $(basename "$script")"
  bash "$script" || status=1
done
exit $status
