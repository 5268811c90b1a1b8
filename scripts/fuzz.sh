#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS (default 300) on its corpus in
# fuzz/corpus/<target>/. The corpus keeps what a run finds and is minimised afterwards; with
# --smoke the corpus is only read. A crash fails the script and leaves its input in
# build-fuzz/artifacts/.
#
# --until-plateau runs each target in rounds of SECONDS until a round covers no new edge
# (libFuzzer's cov) and the target has run for an hour or a million inputs, and prints its
# executions and its coverage (cov and ft) at the start and the end. The corpora in the
# repository come from such a run, one target at a time:
#
#   nice -n 19 scripts/fuzz.sh --until-plateau 600 TARGET
#
#   scripts/fuzz.sh [--smoke | --until-plateau] [SECONDS] [TARGET...]
#   targets (default: all): fuzz_slot_commands fuzz_driver_answers fuzz_registry
#     fuzz_cycle_race fuzz_reset_paths fuzz_shared_objects fuzz_simulator_settings
#     fuzz_app_settings (only where Qt is installed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
smoke=0
plateau=0
case "${1:-}" in
  --smoke) smoke=1; shift ;;
  --until-plateau) plateau=1; shift ;;
esac
seconds="${1:-300}"
[ $# -gt 0 ] && shift
targets=("$@")
all=(fuzz_slot_commands fuzz_driver_answers fuzz_registry fuzz_cycle_race fuzz_reset_paths
  fuzz_shared_objects fuzz_simulator_settings fuzz_app_settings)

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
build="${ZAVO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
# Every option is named here, whatever the directory's cache holds. The compilers are fixed
# when a directory is first configured; CMake drops a cache configured with others, and the
# options given with that configure too, so such a cache is removed first.
cc="$(command -v clang)"
cxx="$(command -v clang++)"
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$cxx\$" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DZAVO_BUILD_FUZZERS=ON \
  -DZAVO_SANITIZE=address -DZAVO_BUILD_TESTS=OFF -DZAVO_BUILD_BENCHMARKS=OFF -DZAVO_BUILD_UI=OFF \
  >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  # Every target the build defines (the settings file's needs Qt).
  defined="$(cmake --build "$build" --target help)"
  for target in "${all[@]}"; do
    if grep -qw "$target" <<<"$defined"; then
      targets+=("$target")
    else
      echo "== $target: not built here (its libraries are missing)"
    fi
  done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/artifacts"

# "cov: N ft: M" of the last status line of kind $1 (INITED, NEW, DONE) in log $2.
coverage() { grep -E "^#[0-9]+[[:space:]]+$1 " "$2" | tail -1 | grep -oE "cov: [0-9]+ ft: [0-9]+"; }
edges() {
  local n
  n="$(sed -E 's/cov: ([0-9]+).*/\1/' <<<"$1")"
  echo "${n:-0}"
}
# The inputs a finished run executed, and how many it had executed when it reached $2 edges.
executed() { sed -n 's/^stat::number_of_executed_units: *//p' "$1"; }
reached() { grep -E "^#[0-9]+[[:space:]]+NEW +cov: $2 " "$1" | head -1 | sed -E 's/^#([0-9]+).*/\1/'; }

failed=0
for target in "${targets[@]}"; do
  corpus="$root/fuzz/corpus/$target"
  mkdir -p "$corpus"
  found="$build/found-$target"
  rm -rf "$found"
  mkdir -p "$found"
  # New inputs go to the first directory: the corpus itself, or aside for a smoke run.
  dirs=("$corpus")
  [ $smoke -eq 1 ] && dirs=("$found" "$corpus")
  log="$build/$target.log"
  round=0 runs=0 first="" grewAt=0 grewIn=0 ok=1
  while :; do
    round=$((round + 1))
    echo "== $target: $seconds s on $(ls "$corpus" | wc -l) corpus inputs"
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${dirs[@]}" \
        >"$log" 2>&1; then
      echo "== $target FAILED; its log: $log" >&2
      grep -E -A30 "ERROR|runtime error|==[0-9]+==" "$log" | head -60 >&2 || tail -40 "$log" >&2
      ok=0
      break
    fi
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)|DONE" "$log" || true
    [ $plateau -eq 1 ] || break
    began="$(coverage INITED "$log" || true)"
    ended="$(coverage DONE "$log" || true)"
    echo "   round $round: $began at the start, $ended at the end"
    [ -n "$first" ] || first="$began"
    grew=0
    (($(edges "$ended") > $(edges "$began"))) && grew=1
    if ((grew)); then
      grewAt=$((runs + $(reached "$log" "$(edges "$ended")" || echo 0)))
      grewIn=$round
    fi
    runs=$((runs + $(executed "$log")))
    if ((!grew)) && { ((round * seconds >= 3600)) || ((runs >= 1000000)); }; then
      last="no new edge in any round"
      ((grewIn == 0)) || last="the last new edge after $grewAt inputs (round $grewIn)"
      echo "   $target: $runs inputs in $round rounds of $seconds s; $first at the start," \
        "$ended at the end; $last"
      break
    fi
  done
  if [ $ok -eq 0 ]; then
    failed=1
    continue
  fi
  if [ $smoke -eq 0 ]; then
    # Keep the inputs that cover something no smaller input covers.
    minimal="$build/minimal-$target"
    rm -rf "$minimal"
    mkdir -p "$minimal"
    "$build/fuzz/$target" -merge=1 "$minimal" "$corpus" >/dev/null 2>&1
    find "$corpus" -type f -delete
    cp "$minimal"/* "$corpus"/ 2>/dev/null || true
    echo "   corpus: $(ls "$corpus" | wc -l) inputs"
  fi
done
exit $failed
