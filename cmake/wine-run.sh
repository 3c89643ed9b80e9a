#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, in a session that is already up.
#
# Without address randomisation: Debian's wine64 has no preloader to reserve the Windows address
# ranges before Linux fills them. Its loader sits at a fixed address (0x7d000000) and the kernel
# starts its heap anywhere in the 1 GiB above it, which now and then covers the shared user data at
# 0x7ffe0000; the process then ends at once with exit code 1 and, with WINEDEBUG=-all, no word
# ("failed to map the shared user data"). With `setarch -R` the heap starts right after the loader,
# every time. Child processes inherit it.
. "$(dirname "$0")/wine-session.sh"
exec setarch -R wine "$@"
