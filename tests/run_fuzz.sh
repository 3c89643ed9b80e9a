#!/usr/bin/env bash
# make fuzz: each libFuzzer target of the host build for FUZZ_SECONDS (default 600), starting from
# its committed seed corpus; prints executions, coverage and findings. Arguments name the fuzzers
# to run (fuzz_format, fuzz_channel, fuzz_dump); none means all.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-600}
status=0
names=("$@")
[ ${#names[@]} -gt 0 ] || names=($(cd build/host/bin && ls fuzz_* 2>/dev/null))
for name in "${names[@]}"; do
  fuzzer=build/host/bin/$name
  [ -x "$fuzzer" ] || { echo "no fuzzer $name"; status=1; continue; }
  seeds=$(ls -d tests/*/corpus_"${name#fuzz_}" 2>/dev/null | head -1)
  work=build/host/fuzz/$name
  mkdir -p "$work/corpus" "$work/findings"
  echo "### $name: $seconds s, seeds ${seeds:-none}"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/findings/" "$work/corpus" ${seeds:+"$seeds"} > "$work/log.txt" 2>&1
  rc=$?
  grep -E '^#[0-9]+.*(DONE|pulse)' "$work/log.txt" | tail -1
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/log.txt"
  findings=$(ls "$work/findings" | wc -l)
  echo "findings: $findings (exit $rc)"
  [ "$rc" = 0 ] && [ "$findings" = 0 ] || status=1
done
exit $status
