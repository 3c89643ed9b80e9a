# shellcheck shell=bash
# Sourced by the SDK test scripts: where they are, and how they fail.
# shellcheck disable=SC2034  # read by the scripts that source this
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAIL: $*"
  exit 1
}
