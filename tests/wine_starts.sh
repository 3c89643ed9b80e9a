#!/usr/bin/env bash
# Starts string_test.exe cases again and again, three at a time, each round right after a new Wine
# session (the prefix's wineserver is stopped first), as at the start of a CI run, and counts the
# starts that fail. Run it pinned to two cores to match CI: taskset -c 0,1 tests/wine_starts.sh 60
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/cmake/wine-env.sh"
rounds=${1:-60}
seconds=3
streams=3
bin=$root/build/windows/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t cases < <(cd "$bin" && "$root/cmake/wine-run.sh" string_test.exe --gtest_list_tests |
    tr -d '\r' | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
[ ${#cases[@]} -gt 0 ] || { echo "no cases from $bin/string_test.exe"; exit 1; }

# One stream: cases in turn for the round's seconds; a line per failed start.
runStream() {
    local stream=$1 end=$(($(date +%s) + seconds)) n=0
    while [ "$(date +%s)" -lt "$end" ]; do
        local name=${cases[$(((n * streams + stream) % ${#cases[@]}))]}
        (cd "$bin" && "$root/cmake/wine-run.sh" string_test.exe --gtest_filter="$name") \
            >"$work/out.$stream" 2>&1
        local status=$?
        echo start >>"$work/starts.$stream"
        if [ "$status" != 0 ]; then
            echo "round $round: $name exit code $status, $(wc -c <"$work/out.$stream") bytes of output"
        fi
        n=$((n + 1))
    done
}

failed=0
for round in $(seq "$rounds"); do
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    "$root/cmake/wine-session.sh"
    for stream in $(seq "$streams"); do runStream "$stream" >"$work/failed.$stream" & done
    wait
    failed=$((failed + $(cat "$work"/failed.* | tee /dev/stderr | wc -l)))
done
starts=$(cat "$work"/starts.* | wc -l)
echo "$starts starts, $failed failed"
[ "$failed" = 0 ]
