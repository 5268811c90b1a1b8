#!/bin/sh
# Checks a systemd unit with systemd-analyze: no error and no warning. Exits 77 (ctest's
# SKIP_RETURN_CODE) where systemd-analyze is not installed.
#   verify_unit.sh UNIT_FILE
set -u
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
# A user manager of its own, so that no running session is needed or touched.
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
output="$(XDG_RUNTIME_DIR="$runtime" systemd-analyze --user verify "$1" 2>&1)"
status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] && [ -z "$output" ]
