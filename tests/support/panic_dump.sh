# Sourced by the checks of a real panic's minidump, after they set wineRun and child (the
# diagnostics suite's child): the prefix, a work folder removed on exit with the dump folder and
# the child's logs, fail, and the panic itself.
. "$(dirname "$wineRun")/wine-env.sh"
prefix=$WINEPREFIX
work=$(mktemp -d)

cleanup() {
    rm -rf "$work" "$prefix"/drive_c/users/*/Temp/PLIX
    rm -f "$prefix"/drive_c/plixum_log/plixum*.log
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

# Panics the child with the product loaded, over an empty dump folder. Leaves its standard output
# and error in $work/child.out and $work/child.err, its exit code in $panicStatus and the thread it
# reported in $panicThread.
panicWithProduct() {
    rm -rf "$prefix"/drive_c/users/*/Temp/PLIX
    "$wineRun" "$child" panic dll >"$work/child.out" 2>"$work/child.err"
    panicStatus=$?
    panicThread=$(sed -n 's/^thread \([0-9]*\)\r*$/\1/p' "$work/child.err")
}

# Copies the panic's dump to $work/PLIX.dmp.
copyPanicDump() {
    local dumps=("$prefix"/drive_c/users/*/Temp/PLIX/PLIX.dmp)
    [ -f "${dumps[0]}" ] || fail "no PLIX.dmp under $prefix/drive_c/users/*/Temp/PLIX"
    cp "${dumps[0]}" "$work/PLIX.dmp"
}
