#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build/fuzz and fuzzes
# them for TOTAL seconds of CPU time in all (default 240), split evenly over
# the targets and run JOBS (2) at a time, starting from seeds the library's
# own builders write. The corpus grows in build/fuzz/corpus/<target>; a
# finding fails the run with its input in build/fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh [TOTAL]   (FUZZ_TARGETS="fuzz_lzo fuzz_wav" to narrow,
#        FUZZ_SEED=N for another seed, 0 for a random one)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TOTAL=${1:-240}
JOBS=${JOBS:-2}
# A fixed seed makes the bounded run repeatable: CI fails on a fault, not on
# where one run's dice fell. FUZZ_SEED=0 lets libFuzzer pick one.
SEED=${FUZZ_SEED:-1}
BUILD=$ROOT/build/fuzz
TARGETS=${FUZZ_TARGETS:-fuzz_lzo fuzz_device_link fuzz_firmware fuzz_nam fuzz_wav fuzz_drum_kit fuzz_pattern fuzz_sim}

"$ROOT/scripts/install-deps.sh" clang-14 libclang-rt-14-dev
source "$ROOT/scripts/ccache-env.sh"

mkdir -p "$ROOT/build"
# -O1: the run is bounded by time, so a slower program costs some executions,
# while the build (JUCE's modules included, instrumented) compiles faster.
CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DTONELINK_TICKS=HOST \
  -DTONELINK_FUZZ=ON > "$ROOT/build/fuzz.configure.log" 2>&1 ||
  { cat "$ROOT/build/fuzz.configure.log"; exit 1; }
cmake --build "$BUILD" -j"$JOBS" --target fuzz_all
rm -rf "$BUILD/seeds" && "$BUILD/fuzz/make_fuzz_seeds" "$BUILD/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
read -r -a targets <<< "$TARGETS"
SECONDS_EACH=$(( TOTAL / ${#targets[@]} ))
((SECONDS_EACH > 0)) || SECONDS_EACH=1
echo "=== fuzzing ${#targets[@]} targets ${SECONDS_EACH}s each, $JOBS at a time"

# fuzz_one TARGET: runs one target for its share; exit status 0 when it found nothing.
fuzz_one() {
  local t=$1 name=${1#fuzz_}
  mkdir -p "$BUILD/corpus/$name" "$BUILD/findings/$name"
  "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -seed="$SEED" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$BUILD/findings/$name/" \
    "$BUILD/corpus/$name" "$BUILD/seeds/$name" > "$BUILD/$t.log" 2>&1
}

rm -f "$BUILD"/*.status
# Lane k runs targets k, k+JOBS, ... one after another; each target's exit
# status goes to $BUILD/<target>.status.
for ((lane = 0; lane < JOBS; lane++)); do
  (
    for ((i = lane; i < ${#targets[@]}; i += JOBS)); do
      t=${targets[$i]}
      rc=0
      fuzz_one "$t" || rc=$?
      echo "$rc" > "$BUILD/$t.status"
    done
  ) &
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$BUILD/$t.status" 2>/dev/null)" = 0 ]; then
    echo "=== [$t] $(grep -E '^stat::number_of_executed_units' "$BUILD/$t.log" || echo done)"
  else
    echo "=== [$t] finding"
    tail -n 60 "$BUILD/$t.log"
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz findings: ${failed[*]} (inputs in $BUILD/findings/)"
  exit 1
fi
echo "fuzz: all targets ran ${SECONDS_EACH}s without a finding"
