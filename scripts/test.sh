#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest. Then the same code
# under the sanitizers: the whole suite again with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), the threading and streaming tests with
# ThreadSanitizer (build-tsan/), and a short run of every fuzz target (build-fuzz/, clang).
# Any sanitizer report fails the run; every stage runs, and the run fails at the end if one
# did. ZAVO_SANITIZERS=0 skips the sanitizer stages; ZAVO_ASAN_BUILD_DIR, ZAVO_TSAN_BUILD_DIR
# and ZAVO_FUZZ_BUILD_DIR move their build trees.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Every option a stage relies on is passed explicitly: CMake keeps what the last configure
# of the same directory set (scripts/run-server.sh shares build/), and a run that finds no
# test must fail rather than pass.
"$root/scripts/build.sh" -DZAVO_BUILD_TESTS=ON -DZAVO_BUILD_BENCHMARKS=ON -DZAVO_BUILD_UI=ON \
  -DZAVO_SANITIZE=
failed=()
(cd "${ZAVO_BUILD_DIR:-$root/build}" &&
  ctest --output-on-failure --no-tests=error -j2 --timeout 300) || failed+=("tests")

if [ "${ZAVO_SANITIZERS:-1}" = 0 ]; then
  ((${#failed[@]} == 0)) || exit 1
  exit 0
fi

# A report ends the process with an error, so the test that met it fails.
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

asan="${ZAVO_ASAN_BUILD_DIR:-$root/build-asan}"
tsan="${ZAVO_TSAN_BUILD_DIR:-$root/build-tsan}"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test (${SECONDS} s so far)"
if ! (ZAVO_BUILD_DIR="$asan" "$root/scripts/build.sh" -DZAVO_SANITIZE=address \
        -DZAVO_BUILD_TESTS=ON -DZAVO_BUILD_BENCHMARKS=OFF -DZAVO_BUILD_UI=ON &&
      cd "$asan" && ctest --output-on-failure --no-tests=error -j2 --timeout 600); then
  failed+=("AddressSanitizer")
fi

echo "== ThreadSanitizer: the threading and streaming tests (${SECONDS} s so far)"
# The suites that run threads against each other carry the ctest label "threads"
# (zavo_add_gtest's THREADS in tests/CMakeLists.txt).
if ! (ZAVO_BUILD_DIR="$tsan" "$root/scripts/build.sh" -DZAVO_SANITIZE=thread \
        -DZAVO_BUILD_TESTS=ON -DZAVO_BUILD_BENCHMARKS=OFF -DZAVO_BUILD_UI=OFF &&
      cd "$tsan" &&
      ctest --output-on-failure --no-tests=error -j2 --timeout 600 -L threads); then
  failed+=("ThreadSanitizer")
fi

if command -v clang++ >/dev/null; then
  echo "== Fuzz targets: a short run of each (${SECONDS} s so far)"
  "$root/scripts/fuzz.sh" --smoke 20 || failed+=("fuzzing")
else
  echo "== Fuzz targets skipped: no clang++"
fi

echo "== Done in ${SECONDS} s"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
