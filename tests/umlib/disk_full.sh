#!/usr/bin/env bash
# Mounts a 64 KiB file system over the Wine prefix's C:\plixum_log, runs the suite child's disk-full
# scenario in it, and restores the directory. Needs root (mount); skipped otherwise (exit 77).
set -u
child_dir=$1
. "$(dirname "$0")/../../cmake/wine-env.sh"
prefix=$WINEPREFIX
target=$prefix/drive_c/plixum_log
if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting a full file system needs root"
  exit 77
fi
mkdir -p "$target"
if ! mount -t tmpfs -o size=64k plix_full "$target" 2>/dev/null; then
  echo "skipped: mount -t tmpfs is not permitted here"
  exit 77
fi
trap 'umount "$target"' EXIT
cd "$child_dir" && "$(dirname "$0")/../../cmake/wine-run.sh" umlib_test_child.exe disk-full
