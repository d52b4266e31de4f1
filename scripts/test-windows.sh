#!/usr/bin/env bash
# Cross-builds tonelink.dll and its test programs with mingw-w64 and runs the
# tests under wine (headless: wine's null graphics driver). Installs the cross
# toolchain, wine and the cross-built static dependencies first.
# Usage: scripts/test-windows.sh [--deps-only | --build-only | --tests-only]
#   --deps-only   prepare the toolchain and dependencies, then stop
#   --build-only  also build, then stop
#   --tests-only  only run the tests of an earlier build
# (the full run uses the parts separately, each beside other work)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
BUILD=$ROOT/build/win
# The cross-built dependencies are kept outside the clone, named after the
# scripts that make them, so later runs on this machine skip rebuilding them.
DEPS_KEY=$(cat "$ROOT/scripts/install-mingw-deps.sh" "$ROOT/cmake/mingw-w64-x86_64.toolchain.cmake" | sha1sum | cut -c1-12)
DEPS=${TONELINK_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tonelink/mingw-deps-$DEPS_KEY}

MODE=${1:-}
# Under wine run what differs on Windows: ports and JUCE's message window,
# threads, the DLL and its exports, paths and files, the conversion jobs
# (their pipeline end to end on the quick models). The fits and the model
# numerics are the same code as on Linux, checked there; under wine they
# would take most of the run. WIN_ALL=1 builds and runs every suite.
WIN_SUITES="bridge_tests device_tests device_link_tests device_protocol_tests firmware_tests exports_tests
  abi_misuse_tests compress_tests audiofile_tests cli_tests drum_tests convert_tests soak_tests header_c_test"
WIN_TESTS="$WIN_SUITES convert_tests_shard1 exported_symbols"
if [ "${WIN_ALL:-0}" = 1 ]; then
  WIN_SUITES="" WIN_TESTS="" CONVERT_FILTER=""
else
  CONVERT_FILTER="ConvertJobs.*"
fi
start=$SECONDS
if [ "$MODE" != --tests-only ]; then
  "$ROOT/scripts/install-mingw-deps.sh" "$DEPS"
  [ "$MODE" = --deps-only ] && exit 0
  source "$ROOT/scripts/ccache-env.sh"

  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.toolchain.cmake" \
    -DTONELINK_MINGW_DEPS="$DEPS" -DCMAKE_BUILD_TYPE=Release -DTONELINK_BUILD_BENCH=OFF \
    "-DTONELINK_CONVERT_TEST_FILTER=$CONVERT_FILTER" > "$ROOT/build/win.configure.log" 2>&1 ||
    { cat "$ROOT/build/win.configure.log"; exit 1; }
  cmake --build "$BUILD" -j"$JOBS" ${WIN_SUITES:+--target tonelink $WIN_SUITES}
  echo "=== [win] built in $((SECONDS - start)) s"
  [ "$MODE" = --build-only ] && exit 0
fi

export WINEPREFIX=$ROOT/build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i > /dev/null 2>&1 || true
  # Without a display JUCE's hidden message window is never made; the null
  # driver gives wine a working window system with no screen.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f > /dev/null 2>&1
fi
# One wineserver for the whole run: otherwise each test waits for it to exit.
wineserver -p || true  # a server may be running already
wine wineboot > /dev/null 2>&1 || true
rc=0
# One at a time: on Windows the cache folder and its log are machine-wide,
# shared by every test program.
TESTS_REGEX=""
[ -n "$WIN_TESTS" ] && TESTS_REGEX="^($(echo $WIN_TESTS | tr ' ' '|'))\$"
(cd "$BUILD" && ctest --timeout 300 --output-on-failure -j1 ${TESTS_REGEX:+-R "$TESTS_REGEX"}) 2>&1 | tee "$ROOT/build/win.ctest.log" || rc=$?
# A test process that could not even reach the wineserver (wine's own
# "wine client error", seen once as a reset connection at process start)
# says nothing about tonelink: run the failed tests once more. Any other
# failure stands.
if [ "$rc" -ne 0 ] && grep -q '^wine client error' "$ROOT/build/win.ctest.log"; then
  echo "=== [win] wine lost its server connection; running the failed tests again"
  wineserver -p || true
  rc=0
  (cd "$BUILD" && ctest --timeout 300 --output-on-failure -j1 --rerun-failed ${TESTS_REGEX:+-R "$TESTS_REGEX"}) || rc=$?
fi
wineserver -k || true
echo "=== [win] done in $((SECONDS - start)) s"
exit $rc
