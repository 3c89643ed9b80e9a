#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, in a session that is already up.
. "$(dirname "$0")/wine-session.sh"
exec wine "$@"
