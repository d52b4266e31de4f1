#!/usr/bin/env bash
# Builds and tests every configuration tonelink ships or checks:
#   build/host    host-driven ticks (the Windows/Linux behaviour), Release
#   build/timers  library timers (the macOS behaviour), Release
#   build/asan    host-driven, AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan    host-driven and library timers, ThreadSanitizer (threaded suites)
#   build/win     tonelink.dll cross-built with mingw-w64, tests run under wine
#   build/app     the macOS application shell built with GNUstep, tested under Xvfb
#   build/fuzz    libFuzzer targets (clang, ASan+UBSan), each run FUZZ_SECONDS (60)
# Installs missing system packages first. Usage: scripts/test-all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}

"$ROOT/scripts/install-deps.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_config NAME [cmake args...]; TARGETS / TESTS (regex) narrow what is built and run.
run_config() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== [$name] configure + build"
  cmake -S "$ROOT" -B "$ROOT/build/$name" "$@" > "$ROOT/build/$name.configure.log" 2>&1 ||
    { cat "$ROOT/build/$name.configure.log"; return 1; }
  if [ -n "${TARGETS:-}" ]; then
    cmake --build "$ROOT/build/$name" -j"$JOBS" --target $TARGETS
  else
    cmake --build "$ROOT/build/$name" -j"$JOBS"
  fi
  echo "=== [$name] test"
  (cd "$ROOT/build/$name" && ctest --output-on-failure -j"$JOBS" ${TESTS:+-R "$TESTS"})
  echo "=== [$name] done in $((SECONDS - start)) s"
}

mkdir -p "$ROOT/build"
run_config host -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=HOST
run_config timers -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=TIMERS -DTONELINK_BUILD_BENCH=OFF
run_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONELINK_TICKS=HOST -DTONELINK_SANITIZE=ON -DTONELINK_BUILD_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
TARGETS="bridge_tests device_tests device_link_tests firmware_tests clone_tests convert_tests drum_tests" \
  TESTS="bridge_tests|device_tests|device_link_tests|firmware_tests|clone_tests|convert_tests|drum_tests" \
  run_config tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONELINK_TICKS=HOST -DTONELINK_TSAN=ON -DTONELINK_BUILD_BENCH=OFF
TARGETS="bridge_tests device_link_tests firmware_tests convert_tests" TESTS="bridge_tests|device_link_tests|firmware_tests|convert_tests" \
  run_config tsan-timers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONELINK_TICKS=TIMERS -DTONELINK_TSAN=ON -DTONELINK_BUILD_BENCH=OFF
"$ROOT/scripts/test-windows.sh"
"$ROOT/scripts/test-app.sh"
"$ROOT/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
echo "all configurations passed"
