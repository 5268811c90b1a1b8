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
# The soak program lives among the tests; an unsanitised build, so that memory figures mean
# something. Both passed explicitly: the build directory keeps whatever was configured last.
ZAVO_BUILD_TARGETS="zavo_soak" "$root/scripts/build.sh" -DZAVO_BUILD_TESTS=ON -DZAVO_SANITIZE= \
  >/dev/null
build="${ZAVO_BUILD_DIR:-$root/build}"
status=0
for mode in 1 0; do
  "$build/tests/reliability/zavo_soak" --seconds "$seconds" --seed "$seed" --mode "$mode" ||
    status=1
  echo
done
exit $status
