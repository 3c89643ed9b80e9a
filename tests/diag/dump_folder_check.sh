#!/bin/bash
# A real panic of the diagnostics child with %TEMP%\PLIX arranged on the Unix side in a way that a
# Windows program inside the prefix cannot arrange: a symbolic link (Wine reports it as
# FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), or a folder of another Unix user (Wine
# reports its owner as ANONYMOUS LOGON). Each case checks the exit code, standard output, the log
# and every file that a followed link would have reached. The linked generation links to a folder:
# Wine 8 reports a symbolic link to a file as a plain file.
# Usage: dump_folder_check.sh <wine-run.sh> <diag_test_child.exe> <case>; exit 77 means skipped.
set -u
export LC_ALL=C
wineRun=$1
child=$2
scenario=$3
# The prefix that wine-run.sh runs the child in (the checkout's own unless WINEPREFIX is set).
. "$(dirname "$0")/../../cmake/wine-env.sh"
prefix=$WINEPREFIX
logDir=$prefix/drive_c/plixum_log
work=$(mktemp -d)
temp=
for candidate in "$prefix"/drive_c/users/*/Temp; do
    temp=$candidate
done
user=$(basename "$(dirname "$temp")")
folder=$temp/PLIX
windowsFolder="C:\\users\\$user\\Temp\\PLIX"
stamp=$(( ($$ % 100000) * 16 ))

# rm -rf on the link's own name removes the link, never what it leads to.
cleanup() {
    rm -rf "$folder" "$work"
    rm -f "$logDir"/plixum_glhelper_$((stamp + 1))-0.log "$logDir"/plixum_glhelper_$((stamp + 2))-0.log
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Panics the child once; leaves its log messages (prefix and CR taken off) in $work/messages.
runs=0
panic() {
    runs=$((runs + 1))
    local log=$logDir/plixum_glhelper_$((stamp + runs))-0.log
    rm -f "$log"  # a stale file of the same name would send the child to the next sequence
    "$wineRun" "$child" panic $((stamp + runs)) >"$work/stdout" 2>"$work/stderr"
    local status=$?
    [ "$status" -eq 1 ] || fail "exit code $status, stderr: $(cat "$work/stderr")"
    tr -d '\r' <"$work/stdout" | grep -qx 'Panic: diag child 7' ||
        fail "standard output: $(cat "$work/stdout")"
    [ -f "$log" ] || fail "no log file $log"
    tr -d '\r' <"$log" | sed 's/^[^|]*|[^|]*| Thread ID: [0-9]* |//' >"$work/messages"
}

expectMessage() {
    grep -qxF -- "$1" "$work/messages" || fail "no log line '$1' in: $(cat "$work/messages")"
}

# Exactly one line that mentions the words.
expectOneLineWith() {
    local count
    count=$(grep -c -- "$1" "$work/messages")
    [ "$count" -eq 1 ] || fail "$count lines with '$1' in: $(cat "$work/messages")"
}

expectMinidump() {
    [ "$(head -c 4 "$1" 2>/dev/null)" = MDMP ] || fail "$1 is not a minidump"
}

# Every name below a folder with its type and a digest of its contents, to compare before and after.
snapshot() {
    find "$1" -mindepth 1 | sort | while read -r path; do
        printf '%s %s\n' "$(stat -c %F "$path")" "${path#"$1"}"
        [ -f "$path" ] && md5sum <"$path"
    done
}

# A folder that a followed link would have reached: an old dump and its oldest generation.
makeTarget() {
    mkdir -p "$1"
    echo "someone else's dump" >"$1/PLIX.dmp"
    echo "someone else's oldest" >"$1/PLIX-8.dmp"
    snapshot "$1" >"$work/target.before"
}

expectTargetUntouched() {
    snapshot "$1" >"$work/target.after"
    diff "$work/target.before" "$work/target.after" >/dev/null ||
        fail "the link's target changed: $(diff "$work/target.before" "$work/target.after" | head -6)"
}

expectLeftInPlace() {
    expectMessage " FileRotateWDDM: $windowsFolder\\$1 is a link or not a file; left in place"
}

# Plants each named generation as a link to a file of its own outside the folder; the other
# generation names stay free, PLIX.dmp (unless linked) holds a previous dump.
plantFileLinks() {
    mkdir "$folder" "$work/outside"
    echo "previous dump" >"$folder/PLIX.dmp"
    for name in "$@"; do
        rm -f "$folder/$name"
        echo "someone else's $name" >"$work/outside/$name"
        ln -s "$work/outside/$name" "$folder/$name"
    done
    snapshot "$work/outside" >"$work/target.before"
}

# After a panic: every link and its target as they were, each link left in place with a line.
expectFileLinksKept() {
    expectTargetUntouched "$work/outside"
    for name in "$@"; do
        [ -L "$folder/$name" ] || fail "the link $name is gone"
        expectLeftInPlace "$name"
    done
}

# The dumps, youngest first, from the first of the names on; then the previous dump when it was
# there.
expectDumps() {
    local first=$1 count=$2
    local names=(PLIX.dmp PLIX-0.dmp PLIX-1.dmp PLIX-2.dmp)
    for ((k = first; k < first + count; k++)); do
        expectMinidump "$folder/${names[k]}"
    done
    if [ "$first" -eq 0 ]; then
        [ "$(cat "$folder/${names[count]}")" = "previous dump" ] ||
            fail "the previous dump is not in ${names[count]}"
    fi
}

mkdir -p "$logDir"
rm -rf "$folder"
case $scenario in
fresh-folder)
    panic
    expectMinidump "$folder/PLIX.dmp"
    [ "$(grep -c 'WDDMCoreDump: Minidump file .* exists' "$work/messages")" -eq 0 ] ||
        fail "a first dump rotated"
    panic
    expectMessage "WDDMCoreDump: Minidump file $windowsFolder\\PLIX.dmp exists. Rotating ..."
    expectMinidump "$folder/PLIX.dmp"
    expectMinidump "$folder/PLIX-0.dmp"
    [ "$(ls "$folder")" = "$(printf 'PLIX-0.dmp\nPLIX.dmp')" ] || fail "files: $(ls "$folder")"
    ;;
linked-folder)
    makeTarget "$work/target"
    ln -s "$work/target" "$folder"
    panic
    expectMessage "WDDMCoreDump: $windowsFolder is a reparse point; no dump written."
    expectOneLineWith "reparse point"
    expectTargetUntouched "$work/target"
    [ -L "$folder" ] || fail "the link is gone"
    ;;
dangling-link)
    ln -s "$work/not-yet" "$folder"
    panic
    expectMessage "WDDMCoreDump: cannot check $windowsFolder (error 2); no dump written."
    [ ! -e "$work/not-yet" ] || fail "the link's target was created"
    ;;
linked-generation)
    mkdir "$folder"
    echo "previous dump" >"$folder/PLIX.dmp"
    makeTarget "$work/target"
    ln -s "$work/target" "$folder/PLIX-8.dmp"
    panic
    expectLeftInPlace PLIX-8.dmp
    expectOneLineWith "left in place"
    expectTargetUntouched "$work/target"
    [ -L "$folder/PLIX-8.dmp" ] || fail "the linked generation is gone"
    [ "$(cat "$folder/PLIX-0.dmp")" = "previous dump" ] || fail "PLIX.dmp did not become PLIX-0.dmp"
    expectMinidump "$folder/PLIX.dmp"
    ;;
linked-file-current | linked-file-middle | linked-file-oldest | linked-file-all)
    case $scenario in
    linked-file-current) links=(PLIX.dmp) ;;
    linked-file-middle) links=(PLIX-3.dmp) ;;
    linked-file-oldest) links=(PLIX-8.dmp) ;;
    linked-file-all) links=(PLIX.dmp PLIX-3.dmp PLIX-8.dmp) ;;
    esac
    plantFileLinks "${links[@]}"
    # A linked PLIX.dmp cannot move: each dump goes to the first free generation instead.
    first=0
    [ -L "$folder/PLIX.dmp" ] && first=1
    panic
    expectFileLinksKept "${links[@]}"
    expectDumps $first 1
    [ $first -eq 0 ] || expectMessage "WDDMCoreDump: $windowsFolder\\PLIX.dmp is still there; the dump goes to $windowsFolder\\PLIX-0.dmp."
    panic
    expectFileLinksKept "${links[@]}"
    expectDumps $first 2
    ;;
foreign-owner)
    if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1; then
        echo "skipped: giving a folder to another user needs root and the user nobody"
        exit 77
    fi
    mkdir "$folder"
    echo "previous dump" >"$folder/PLIX.dmp"
    chown -R nobody "$folder"
    snapshot "$folder" >"$work/target.before"
    panic
    expectMessage "WDDMCoreDump: $windowsFolder is owned by another user; no dump written."
    expectOneLineWith "owned by another user"
    expectTargetUntouched "$folder"
    ;;
*)
    fail "unknown case $scenario"
    ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "PASS: $scenario"
