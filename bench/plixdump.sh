#!/usr/bin/env bash
# plixdump --signature over a folder of 1,000 real-size dumps (copies of three real panics' dumps,
# about 420 KB each) against reading the same files whole with cat, in the same run: the best of
# three runs of each. The target: at most 1.0 times cat's time.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/cmake/wine-env.sh"
plixdump=$root/build/host/bin/plixdump
child=$root/build/windows/bin/diag_test_child.exe
work=$(mktemp -d)
dumps=$(ls -d "$WINEPREFIX"/drive_c/users/*/Temp 2>/dev/null | head -1)/PLIX
trap 'rm -rf "$work" "$dumps"; rm -f "$WINEPREFIX"/drive_c/plixum_log/plixum*.log' EXIT
count=1000

"$root/cmake/wine-session.sh"
mkdir -p "$work/real" "$work/fleet"
for i in 1 2 3; do
    rm -rf "$dumps"
    "$root/cmake/wine-run.sh" "$child" panic >/dev/null 2>&1
    cp "$dumps/PLIX.dmp" "$work/real/$i.dmp" || { echo "no dump from $child"; exit 1; }
done
for ((i = 0; i < count; i++)); do
    cp "$work/real/$((i % 3 + 1)).dmp" "$work/fleet/PLIX-$i.dmp"
done
size=$(du -sk "$work/fleet" | cut -f1)

# best COMMAND...: the best wall time of three runs, in nanoseconds.
best() {
    local fastest=0
    for run in 1 2 3; do
        local start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        local took=$(($(date +%s%N) - start))
        if [ "$fastest" = 0 ] || [ "$took" -lt "$fastest" ]; then fastest=$took; fi
    done
    echo "$fastest"
}
cat "$work"/fleet/*.dmp >/dev/null  # both read from the page cache
catTime=$(best cat "$work"/fleet/*.dmp)
signatureTime=$(best "$plixdump" --signature "$work"/fleet/*.dmp)
buckets=$("$plixdump" --signature "$work"/fleet/*.dmp | cut -f1 | sort | uniq -c | wc -l)
ratio=$(awk -v a="$signatureTime" -v b="$catTime" 'BEGIN { printf "%.2f", a / b }')
echo "plixdump --signature: $count dumps, $((size / 1024)) MB, $buckets bucket(s)"
echo "  cat:                  $((catTime / 1000000)) ms"
echo "  plixdump --signature: $((signatureTime / 1000000)) ms = ${ratio}x cat (target: at most 1.0x)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.0) }'
