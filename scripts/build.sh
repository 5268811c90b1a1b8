#!/usr/bin/env bash
# Configures and builds into build/ (or $ZAVO_BUILD_DIR). Extra arguments go to cmake.
# $ZAVO_BUILD_TARGETS (space-separated) builds only those targets instead of everything.
#
# CMake keeps every option in the build directory's cache, so a script that relies on an
# option must pass it here itself rather than trust what the last configure left behind.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZAVO_BUILD_DIR:-$root/build}"
# A compiler cache, where one is installed, makes rebuilds of other trees cheap.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
targets=()
for target in ${ZAVO_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
