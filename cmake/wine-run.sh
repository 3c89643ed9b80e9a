#!/bin/sh
# Runs a Windows program of the build under Wine with a persistent wineserver, so that each test
# process starts in tens of milliseconds instead of seconds.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p >/dev/null 2>&1
exec wine "$@"
