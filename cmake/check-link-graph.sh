#!/usr/bin/env bash
# Fails when libraries of the build depend on each other, directly or through others. The link
# graph (written by plix_write_link_graph at configure time) must sort from the bottom up.
set -u
graph=$1
[ -s "$graph" ] || { echo "FAIL: no link graph in $graph"; exit 1; }
if ! order=$(tsort "$graph" 2>&1); then
  echo "FAIL: a cycle between libraries"
  echo "$order"
  exit 1
fi
echo "libraries from the bottom up:"
echo "$order" | tac
