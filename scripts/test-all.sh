#!/usr/bin/env bash
# Builds and tests every configuration tonelink ships or checks:
#   build/host    host-driven ticks (the Windows/Linux behaviour), Release
#   build/timers  library timers (the macOS behaviour), Release
#   build/asan    host-driven, AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan    host-driven and library timers, ThreadSanitizer (threaded suites)
#   build/win     tonelink.dll cross-built with mingw-w64, tests run under wine
#   build/app     the macOS application shell built with GNUstep, tested under Xvfb
#                 (and build/app-timers: the same around the library-timer library)
#   build/fuzz    libFuzzer targets (clang, ASan+UBSan), FUZZ_SECONDS (120) of
#                 fuzzing in all, spread over the targets, two at a time
# Installs missing system packages first. Compiles go through ccache, whose
# cache lives outside the clone (~/.cache/ccache), so a later run on the same
# machine reuses it; CCACHE_DISABLE=1 for a run without it. Ends with a table
# of each stage's time. Usage: scripts/test-all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
# One test more than cores: the link, firmware and soak suites spend much of
# their time waiting on the device's real-time timeouts, and a third test
# fills those waits.
CTEST_JOBS=${CTEST_JOBS:-$((JOBS + 1))}
RUN_START=$SECONDS

STAGES=()
stage_table() {
  echo "=== stage times"
  printf '%-14s %6s\n' stage seconds
  local s
  for s in "${STAGES[@]}"; do printf '%-14s %6s\n' ${s}; done
  printf '%-14s %6s\n' total $((SECONDS - RUN_START))
}
trap stage_table EXIT
# stage NAME COMMAND...: runs a command and records its time.
stage() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  STAGES+=("$name $((SECONDS - start))")
}

stage packages "$ROOT/scripts/install-deps.sh"
source "$ROOT/scripts/ccache-env.sh"
mkdir -p "$ROOT/build"

# The Windows toolchain and its cross-built dependencies are mostly serial
# work (package installs, configure scripts): prepare them in the background
# while the first configurations build, and wait for them before the Windows
# stage. At the lowest priority: they are needed only half an hour later, so
# they take the cores' idle moments instead of slowing the host build.
(
  start=$SECONDS
  rc=0
  nice -n 19 "$ROOT/scripts/test-windows.sh" --deps-only > "$ROOT/build/mingw-deps.log" 2>&1 || rc=$?
  echo $((SECONDS - start)) > "$ROOT/build/mingw-deps.seconds"
  exit $rc
) &
DEPS_PID=$!
wait_for_deps() {
  local rc=0
  wait "$DEPS_PID" || rc=$?
  # Its own time, spent beside the stages above (not part of the total).
  STAGES+=("(win-deps) $(cat "$ROOT/build/mingw-deps.seconds" 2>/dev/null || echo '?')")
  [ "$rc" -eq 0 ] || { cat "$ROOT/build/mingw-deps.log"; echo "Windows dependencies failed" >&2; return "$rc"; }
}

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
  (cd "$ROOT/build/$name" && ctest --output-on-failure -j"$CTEST_JOBS" ${TESTS:+-R "$TESTS"})
  echo "=== [$name] done in $((SECONDS - start)) s"
}

# Sanitizer builds keep line tables only (-g1): stack traces name files and
# lines, and compiling and linking take far less than with full debug info.
SANITIZER_BUILD=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1" -DTONELINK_BUILD_BENCH=OFF)
# Suites that start threads of their own or meet the library's threads.
THREADED="bridge_tests device_tests device_link_tests firmware_tests clone_tests convert_tests drum_tests soak_tests"
THREADED_TIMERS="bridge_tests device_link_tests firmware_tests convert_tests soak_tests"

# The library-timer run checks what the tick mechanism reaches: ports, queues,
# firmware, the C interface, conversion jobs, drum playback, the tool's device
# commands. The numerics are the same code as in the host run (a Mac runs
# them all on library timers), so they are not repeated here.
TIMER_TARGETS="tonelink tonelink_cli header_c_test bridge_tests device_tests device_link_tests firmware_tests
  exports_tests abi_misuse_tests convert_tests soak_tests drum_tests device_protocol_tests"
TIMER_TESTS="bridge_tests device_tests device_link_tests firmware_tests exports_tests abi_misuse_tests convert_tests
  convert_tests_shard1 soak_tests drum_tests device_protocol_tests cli_quiet header_c_test exported_symbols"

stage host run_config host -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=HOST
TARGETS=$(echo $TIMER_TARGETS) TESTS="^($(echo $TIMER_TESTS | tr ' ' '|'))\$" \
  stage timers run_config timers -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=TIMERS -DTONELINK_BUILD_BENCH=OFF \
  "-DTONELINK_CONVERT_TEST_FILTER=ConvertJobs.*"
# JUCE uninstrumented, from the host build: this run checks our code.
stage asan run_config asan "${SANITIZER_BUILD[@]}" -DTONELINK_TICKS=HOST -DTONELINK_SANITIZE=ON \
  -DTONELINK_JUCE_ARCHIVE="$ROOT/build/host/libtonelink_juce.a"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
TARGETS=$THREADED TESTS=${THREADED// /|} \
  stage tsan run_config tsan "${SANITIZER_BUILD[@]}" -DTONELINK_TICKS=HOST -DTONELINK_TSAN=ON
TARGETS=$THREADED_TIMERS TESTS=${THREADED_TIMERS// /|} \
  stage tsan-timers run_config tsan-timers "${SANITIZER_BUILD[@]}" -DTONELINK_TICKS=TIMERS -DTONELINK_TSAN=ON
wait_for_deps
stage windows-build "$ROOT/scripts/test-windows.sh" --build-only
# The Windows tests run one at a time (their cache folder is machine-wide) and
# leave a core idle for minutes: run them beside the app shell and fuzzing.
# Fuzzing is bounded by time, not by runs, so sharing a core costs it no wall time.
(
  start=$SECONDS
  rc=0
  "$ROOT/scripts/test-windows.sh" --tests-only > "$ROOT/build/win.tests.log" 2>&1 || rc=$?
  echo $((SECONDS - start)) > "$ROOT/build/win.tests.seconds"
  exit $rc
) &
WIN_TESTS_PID=$!
trap 'kill "$WIN_TESTS_PID" 2> /dev/null || true; stage_table' EXIT
wait_for_windows_tests() {
  local rc=0
  wait "$WIN_TESTS_PID" || rc=$?
  cat "$ROOT/build/win.tests.log"
  STAGES+=("(win-tests) $(cat "$ROOT/build/win.tests.seconds" 2>/dev/null || echo '?')")
  [ "$rc" -eq 0 ] || { echo "Windows tests failed" >&2; return "$rc"; }
}
stage app "$ROOT/scripts/test-app.sh"
stage fuzz "$ROOT/scripts/fuzz.sh" "${FUZZ_SECONDS:-120}"
stage windows-tests wait_for_windows_tests
echo "all configurations passed"
