#!/usr/bin/env bash
# Static liblzo2, libsoxr and libfftw3f for the macOS build, made from the
# libraries' own source releases (checksums pinned; the same archives Debian
# packages) for the build's deployment target, one slice per architecture,
# joined with lipo. The library links them in, so the application bundle needs
# no other library.
#
# Not a package manager's archives: Homebrew's are built for the Mac they are
# installed on (its macOS version, one architecture), and its soxr is not meant
# to be linked statically; linked in, they would make a library that claims
# 10.14 and is not.
#
# Usage: scripts/install-macos-deps.sh [--dry-run] [PREFIX]   (default: build/macos-deps)
#   --dry-run                prints the commands a Mac would run (the macOS plan
#                            on any host) and downloads and builds nothing
#   MACOS_ARCHS              architectures (default "arm64 x86_64")
#   MACOS_DEPLOYMENT_TARGET  default: the project's minimum (cmake/Apple.cmake)
#   TONELINK_DOWNLOADS       folder for the release archives (default PREFIX/downloads);
#                            archives already there are used after their checksum
# Needs the Xcode command-line tools (clang, lipo), cmake and curl.
# Idempotent: a PREFIX already built for the same settings is left alone.
# Elsewhere than macOS it builds the host's own architecture with the same
# sources and options (a check of the script, not a macOS build).
# Written for macOS's own bash 3.2: no associative arrays, and an array that
# may be empty is expanded as ${a[@]+"${a[@]}"} (set -u).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() { echo "usage: $0 [--dry-run] [PREFIX]" >&2; exit 2; }
DRY=0
PREFIX=""
for a in "$@"; do
  case "$a" in
    --dry-run) DRY=1 ;;
    -*) usage ;;
    *) [ -z "$PREFIX" ] || usage; PREFIX=$a ;;
  esac
done
PREFIX="${PREFIX:-$ROOT/build/macos-deps}"
if ((DRY)); then
  case "$PREFIX" in /*) ;; *) PREFIX="$PWD/$PREFIX" ;; esac
else
  mkdir -p "$PREFIX"
  PREFIX="$(cd "$PREFIX" && pwd)"
fi
DOWNLOADS="${TONELINK_DOWNLOADS:-$PREFIX/downloads}"
MINIMUM=$(sed -n 's/^set(TONELINK_MACOS_MINIMUM \([0-9.]*\))$/\1/p' "$ROOT/cmake/Apple.cmake")
TARGET="${MACOS_DEPLOYMENT_TARGET:-$MINIMUM}"
# Archives for an older macOS than the library's would let it claim a target it cannot keep.
version_below() {  # A B: A < B, as dotted versions
  local IFS=. i a b
  read -r -a a <<< "$1"
  read -r -a b <<< "$2"
  for i in 0 1 2; do
    if ((10#${a[i]:-0} != 10#${b[i]:-0})); then ((10#${a[i]:-0} < 10#${b[i]:-0})); return; fi
  done
  return 1
}
if ! [[ "$TARGET" =~ ^[0-9]+(\.[0-9]+){0,2}$ ]] || version_below "$TARGET" "$MINIMUM"; then
  echo "MACOS_DEPLOYMENT_TARGET $TARGET: a macOS version of at least $MINIMUM is needed" >&2
  exit 2
fi
if [ "$(uname -s)" = Darwin ] || ((DRY)); then
  MAC=1
  read -r -a ARCHS <<< "${MACOS_ARCHS:-arm64 x86_64}"
  for arch in "${ARCHS[@]}"; do
    case "$arch" in arm64 | x86_64) ;; *) echo "MACOS_ARCHS: unknown architecture $arch" >&2; exit 2 ;; esac
  done
  [ "${#ARCHS[@]}" -gt 0 ] || { echo "MACOS_ARCHS is empty" >&2; exit 2; }
  JOBS=$( ((DRY)) && echo 2 || sysctl -n hw.ncpu)
else
  MAC=0
  ARCHS=(host)
  JOBS=$(nproc)
fi
# run COMMAND...: runs it, or prints it in a dry run.
run() {
  if ((DRY)); then echo "$*"; else "$@"; fi
}

SETTINGS="archs=${ARCHS[*]} target=$TARGET script=$(cksum < "$0")"
if ((!DRY)) && [ -f "$PREFIX/settings" ] && [ "$(cat "$PREFIX/settings")" = "$SETTINGS" ]; then
  echo "macOS deps already built in $PREFIX"
  exit 0
fi

# name, release archive URL, SHA-256
RELEASES=(
  "lzo https://www.oberhumer.com/opensource/lzo/download/lzo-2.10.tar.gz c0f892943208266f9b6543b3ae308fab6284c5c90e627931446fb49b4221a072"
  "soxr https://downloads.sourceforge.net/project/soxr/soxr-0.1.3-Source.tar.xz b111c15fdc8c029989330ff559184198c161100a59312f5dc19ddeb9b5a15889"
  "fftw https://www.fftw.org/fftw-3.3.10.tar.gz 56c932549852cddcfafdab3820b0200c7742675be92179e59e6215b340e26467"
)

sha256() { if command -v sha256sum > /dev/null; then sha256sum "$1"; else shasum -a 256 "$1"; fi | cut -d' ' -f1; }

if ((DRY)); then
  WORK="${TMPDIR:-/tmp}/tonelink-macos-deps.XXXXXX"
else
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/tonelink-macos-deps.XXXXXX")"
  trap 'rm -rf "$WORK"' EXIT
  mkdir -p "$DOWNLOADS"
fi
for r in "${RELEASES[@]}"; do
  if ((DRY)); then
    read -r name url sum <<< "$r"
    echo "fetch $url sha256=$sum"
    continue
  fi
  read -r name url sum <<< "$r"
  file="$DOWNLOADS/${url##*/}"
  [ -f "$file" ] || curl -fsSL --retry 3 -o "$file" "$url"
  if [ "$(sha256 "$file")" != "$sum" ]; then
    echo "checksum mismatch for $file" >&2
    exit 1
  fi
  mkdir -p "$WORK/src/$name"
  tar -xf "$file" -C "$WORK/src/$name" --strip-components 1
done

# build NAME ARCH CMAKE_ARGS...: one library for one architecture into $WORK/ARCH.
build() {
  local name=$1 arch=$2; shift 2
  local dir="$WORK/build/$arch/$name" log="$WORK/$arch-$name.log"
  local mac_args=()
  if ((MAC)); then
    mac_args=(-DCMAKE_OSX_ARCHITECTURES="$arch" -DCMAKE_OSX_DEPLOYMENT_TARGET="$TARGET")
  fi
  # CMAKE_POLICY_VERSION_MINIMUM: these releases ask for CMake 2.8-3.1, which CMake 4 refuses.
  if ((DRY)); then
    echo cmake -S "$WORK/src/$name" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WORK/$arch" \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON ${mac_args[@]+"${mac_args[@]}"} "$@"
    return
  fi
  { cmake -S "$WORK/src/$name" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WORK/$arch" \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON ${mac_args[@]+"${mac_args[@]}"} "$@" \
    && cmake --build "$dir" -j"$JOBS" \
    && cmake --install "$dir"; } > "$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
}

for arch in "${ARCHS[@]}"; do
  start=$SECONDS
  ((DRY)) || echo "== lzo2, soxr, fftw3f for $arch$( ((MAC)) && echo " (macOS $TARGET)")"
  build lzo "$arch" -DENABLE_STATIC=ON -DENABLE_SHARED=OFF -DBUILD_TESTING=OFF
  # No OpenMP (Apple's clang has none); no FFmpeg FFT; the 64-bit engine stays
  # as on Windows, where its AVX code had to go.
  build soxr "$arch" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF \
    -DWITH_AVFFT=OFF -DWITH_CR64S=OFF
  fftw_simd=()
  if [ "$arch" = x86_64 ] || { [ "$arch" = host ] && [ "$(uname -m)" = x86_64 ]; }; then
    fftw_simd=(-DENABLE_SSE2=ON -DENABLE_AVX=ON)  # chosen at run time by the CPU's features
  fi
  build fftw "$arch" -DENABLE_FLOAT=ON -DENABLE_THREADS=OFF -DENABLE_OPENMP=OFF -DDISABLE_FORTRAN=ON \
    -DBUILD_TESTS=OFF ${fftw_simd[@]+"${fftw_simd[@]}"}
  ((DRY)) || echo "== $arch done in $((SECONDS - start)) s"
done

run rm -rf "${PREFIX:?}/lib" "${PREFIX:?}/include"
run mkdir -p "$PREFIX/lib"
run cp -R "$WORK/${ARCHS[0]}/include" "$PREFIX/include"
for lib in liblzo2.a libsoxr.a libfftw3f.a; do
  slices=()
  for arch in "${ARCHS[@]}"; do slices+=("$WORK/$arch/lib/$lib"); done
  if ((MAC)); then
    run lipo -create "${slices[@]}" -output "$PREFIX/lib/$lib"
    ((DRY)) || lipo -info "$PREFIX/lib/$lib"
  else
    cp "${slices[0]}" "$PREFIX/lib/$lib"
  fi
done
((DRY)) && exit 0
echo "$SETTINGS" > "$PREFIX/settings"
echo "static dependencies in $PREFIX"
