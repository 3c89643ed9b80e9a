#!/usr/bin/env bash
# Makes sure a persistent wineserver runs and its session is up, so that each later Wine process
# starts in tens of milliseconds. The first program of a new session starts the session's services,
# which outlive it and keep its standard output: that program runs here with its output detached,
# or a caller reading a test's output through a pipe (CTest) would wait on them until its timeout.
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
if wineserver -p >/dev/null 2>&1 </dev/null; then
  # The session's services start from here: without address randomisation, as in wine-run.sh.
  setarch -R wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
fi
