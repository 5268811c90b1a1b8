#!/usr/bin/env bash
# The soak: 16 clients attaching, detaching, starting, stopping and being killed at random
# (fixed seed) while audio streams, in both ways of collecting output, each for SECONDS
# (default 600). Prints each run's summary; fails if a run finds an unexplained gap in the
# audio, memory growth, leftover shared objects or an unreported kill.
#
#   scripts/soak.sh [SECONDS] [SEED]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
seed="${2:-1}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
build="${ZAVO_BUILD_DIR:-$root/build}"
cmake --build "$build" --target zavo_soak -j"$(nproc)" >/dev/null
status=0
for mode in 1 0; do
  "$build/tests/reliability/zavo_soak" --seconds "$seconds" --seed "$seed" --mode "$mode" ||
    status=1
  echo
done
exit $status
