#!/usr/bin/env bash
# Builds and tests the application shell firmware_updater (app/macos) with
# GNUstep under Xvfb, once per tick driver of the library it bundles:
#   build/app-lib         libtonelink.so, host-driven ticks (Release, library target only)
#   build/app             the shell's bundles around it, its test program, screenshot.png
#   build/app-lib-timers  libtonelink.so with the library's own timers (the macOS behaviour)
#   build/app-timers      the same shell around that one
# Checks: the load command; the test program (window from the interface
# file, plug-in registration and calls, closing ends the run); the product
# itself (window geometry and content, closing from outside ends it with
# status 0, tonelink initialised before main); a start without the library
# fails with the loader's error. Installs missing system packages first.
# Usage: scripts/test-app.sh [--ticks HOST|TIMERS]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SCREEN_W=1280
SCREEN_H=1024

if [ "${1:-}" != "--under-x" ]; then
  case "${1:-}" in
    "") TICKS=(HOST TIMERS) ;;
    --ticks)
      case "${2:-}" in
        HOST | TIMERS) TICKS=("$2") ;;
        *) echo "usage: $0 [--ticks HOST|TIMERS]" >&2; exit 2 ;;
      esac ;;
    *) echo "usage: $0 [--ticks HOST|TIMERS]" >&2; exit 2 ;;
  esac
  start=$SECONDS
  PACKAGES=(
    gobjc gnustep-make libgnustep-gui-dev gnustep-back0.29  # AppKit for Linux (gcc's Objective-C runtime)
    xvfb xauth                                             # the X server the tests run on
    libx11-dev                                             # the tests' window helper
    x11-apps netpbm                                        # screenshot: xwd, then xwdtopnm | pnmtopng
  )
  "$ROOT/scripts/install-deps.sh" "${PACKAGES[@]}"
  source "$ROOT/scripts/ccache-env.sh"

  for ticks in "${TICKS[@]}"; do
    suffix=$([ "$ticks" = HOST ] || echo "-${ticks,,}")
    LIB_BUILD=$ROOT/build/app-lib$suffix
    APP_BUILD=$ROOT/build/app$suffix
    echo "=== [app$suffix] build libtonelink ($ticks ticks)"
    mkdir -p "$LIB_BUILD" "$APP_BUILD"
    nice -n 19 cmake -S "$ROOT" -B "$LIB_BUILD" -DCMAKE_BUILD_TYPE=Release -DTONELINK_BUILD_BENCH=OFF \
      -DTONELINK_BUILD_TESTS=OFF -DTONELINK_VERSIONED_LIBRARY=OFF -DTONELINK_TICKS="$ticks" \
      > "$APP_BUILD/lib.configure.log" 2>&1 || { cat "$APP_BUILD/lib.configure.log"; exit 1; }
    nice -n 19 cmake --build "$LIB_BUILD" -j"${JOBS:-2}" --target tonelink
    echo "=== [app$suffix] build the shell"
    nice -n 19 cmake -S "$ROOT/app/macos" -B "$APP_BUILD" -DCMAKE_BUILD_TYPE=Release \
      -DTONELINK_LIBRARY="$LIB_BUILD/libtonelink.so" > "$APP_BUILD/configure.log" 2>&1 ||
      { cat "$APP_BUILD/configure.log"; exit 1; }
    nice -n 19 cmake --build "$APP_BUILD" -j"${JOBS:-2}"

    echo "=== [app$suffix] test under Xvfb"
    xvfb-run -a -s "-screen 0 ${SCREEN_W}x${SCREEN_H}x24 -nolisten tcp" "$0" --under-x "$APP_BUILD"
  done
  echo "=== [app] done in $((SECONDS - start)) s"
  exit 0
fi
APP_BUILD=$2

# ---- Under X from here on ------------------------------------------------
failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }

APP=$APP_BUILD/firmware_updater.app
EXE=$APP/Contents/MacOS/firmware_updater
X11_WINDOW=$APP_BUILD/x11_window
# GNUstep keeps defaults and caches under $HOME; the tests get their own.
export HOME=$APP_BUILD/home
rm -rf "$HOME" && mkdir -p "$HOME"

# Waits up to $2 seconds for process $1 to end; its status is in $exit_status.
wait_exit() {
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" && exit_status=0 || exit_status=$?; return 0; }
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

echo "--- load command"
dynamic=$(readelf -d "$EXE")
check "firmware_updater needs libtonelink.so" grep -q 'NEEDED.*\[libtonelink.so\]' <<<"$dynamic"
check "its run path is the bundle's Frameworks folder only" grep -q 'RUNPATH.*\[\$ORIGIN/\.\./Frameworks\]$' <<<"$dynamic"
check "the bundle carries the library" test -f "$APP/Contents/Frameworks/libtonelink.so"

echo "--- test program"
status=0
TL_EXPECT_SCREEN=${SCREEN_W}x${SCREEN_H} timeout 60 "$APP_BUILD/shell_tests.app/Contents/MacOS/shell_tests" \
  > "$APP_BUILD/shell_tests.log" 2> "$APP_BUILD/shell_tests.stderr" || status=$?
grep -E '^(PASS|FAIL)' "$APP_BUILD/shell_tests.log" || true
# GNUstep without a window manager logs "Failed to determine offsets" for every window style.
[ "$status" -eq 0 ] || grep -v 'Failed to determine offsets' "$APP_BUILD/shell_tests.stderr" | tail -20
check "shell_tests ends with status 0 (status $status)" test "$status" -eq 0
check "shell_tests reached the end of its run" grep -q '^PASS closing the only window ends the application' "$APP_BUILD/shell_tests.log"
if grep -q '^FAIL' "$APP_BUILD/shell_tests.log"; then failures=$((failures + 1)); fi

echo "--- firmware_updater"
# Where the interface file puts the window, in X's top-left coordinates.
read -r win_x win_y win_w win_h < <(sed -n 's/.*<rect key="contentRect" x="\([0-9]*\)" y="\([0-9]*\)" width="\([0-9]*\)" height="\([0-9]*\)".*/\1 \2 \3 \4/p' \
  "$ROOT/app/macos/Runner/MainMenu.xib")
expected_geometry="${win_w}x${win_h}+${win_x}+$((SCREEN_H - win_y - win_h))"

rm -f "$APP_BUILD"/ld-debug.*
LD_DEBUG=files LD_DEBUG_OUTPUT=$APP_BUILD/ld-debug "$EXE" > "$APP_BUILD/firmware_updater.log" 2>&1 &
app_pid=$!
window=$("$X11_WINDOW" wait firmware_updater 20 || true)
check "the window opens at the interface file's place and size ($expected_geometry; got ${window#* })" \
  test "${window#* }" = "$expected_geometry"

sleep 0.5  # the first drawing
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$APP_BUILD/screenshot.png"
check "screenshot written to ${APP_BUILD#"$ROOT"/}/screenshot.png" test -s "$APP_BUILD/screenshot.png"
# One pixel inside the window: the engine view's placeholder, not the empty screen.
pixel=$(pngtopnm "$APP_BUILD/screenshot.png" | pnmcut -left $((win_x + 4)) -top $((SCREEN_H - win_y - win_h + 4)) -width 1 -height 1 |
  pnmtoplainpnm | tail -n +4 | xargs)
check "the window shows the engine's view (pixel $pixel)" test "$pixel" = "28 33 40"

"$X11_WINDOW" close firmware_updater 5 || true
exit_status=-1
wait_exit "$app_pid" 10 || true
check "closing the window from outside ends firmware_updater with status 0 (status $exit_status)" test "$exit_status" -eq 0

# ld.so's trace: the library's initialisers run before control reaches main.
trace=$(cat "$APP_BUILD"/ld-debug.* 2>/dev/null || true)
init_line=$(grep -n 'calling init: .*/Contents/MacOS/\.\./Frameworks/libtonelink\.so$' <<<"$trace" | head -1 | cut -d: -f1 || true)
main_line=$(grep -n 'transferring control: .*/firmware_updater$' <<<"$trace" | head -1 | cut -d: -f1 || true)
check "tonelink from the bundle is initialised before main (trace lines ${init_line:-none} < ${main_line:-none})" \
  test -n "$init_line" -a -n "$main_line" -a "${init_line:-0}" -lt "${main_line:-0}"

echo "--- start without the library"
MISSING=$APP_BUILD/missing-library
rm -rf "$MISSING" && mkdir -p "$MISSING" && cp -a "$APP" "$MISSING/"
rm "$MISSING/firmware_updater.app/Contents/Frameworks/libtonelink.so"
status=0
timeout 20 "$MISSING/firmware_updater.app/Contents/MacOS/firmware_updater" > "$MISSING/stdout" 2> "$MISSING/stderr" || status=$?
cat "$MISSING/stderr"
check "the start fails with the loader's status 127 (status $status)" test "$status" -eq 127
check "the loader names the missing library" \
  grep -q 'error while loading shared libraries: libtonelink.so: cannot open shared object file' "$MISSING/stderr"
check "nothing of the application ran" test "$(wc -l < "$MISSING/stderr")" -eq 1 -a ! -s "$MISSING/stdout"

if ((failures)); then
  echo "app tests: $failures failure(s)"
  exit 1
fi
echo "app tests passed"
