#!/usr/bin/env bash
# Builds and tests every configuration tonelink ships or checks:
#   build/host    host-driven ticks (the Windows/Linux behaviour), Release
#   build/timers  library timers (the macOS behaviour), Release
#   build/asan    host-driven, AddressSanitizer + UndefinedBehaviorSanitizer
# Installs missing system packages first. Usage: scripts/test-all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}

"$ROOT/scripts/install-deps.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_config() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== [$name] configure + build"
  cmake -S "$ROOT" -B "$ROOT/build/$name" "$@" > "$ROOT/build/$name.configure.log" 2>&1 ||
    { cat "$ROOT/build/$name.configure.log"; return 1; }
  cmake --build "$ROOT/build/$name" -j"$JOBS"
  echo "=== [$name] test"
  (cd "$ROOT/build/$name" && ctest --output-on-failure -j"$JOBS")
  echo "=== [$name] done in $((SECONDS - start)) s"
}

mkdir -p "$ROOT/build"
run_config host -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=HOST
run_config timers -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=TIMERS -DTONELINK_BUILD_BENCH=OFF
run_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONELINK_TICKS=HOST -DTONELINK_SANITIZE=ON -DTONELINK_BUILD_BENCH=OFF
echo "all configurations passed"
