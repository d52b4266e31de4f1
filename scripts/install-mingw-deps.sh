#!/usr/bin/env bash
# Windows cross-build prerequisites: mingw-w64 (posix threads), wine, and static
# x86_64-w64-mingw32 builds of liblzo2, libsoxr and fftw3f made from Debian's sources.
# Usage (as root): scripts/install-mingw-deps.sh [PREFIX]   (default: build/mingw-deps)
# Idempotent: installed packages and libraries with a stamp in PREFIX/stamps are skipped.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PREFIX="${1:-$ROOT/build/mingw-deps}"
mkdir -p "$PREFIX"
PREFIX="$(cd "$PREFIX" && pwd)"
STAMPS="$PREFIX/stamps"
HOST=x86_64-w64-mingw32
JOBS="$(nproc)"
export DEBIAN_FRONTEND=noninteractive

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev
  wine wine64 xvfb xauth
  dpkg-dev cmake ninja-build
  libeigen3-dev nlohmann-json3-dev libcli11-dev
)

updated=0
apt_update() { ((updated)) || { $SUDO apt-get update -q; updated=1; }; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_update
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Header-only libraries: expose Debian's headers inside the prefix so that
# find_path() finds them under CMAKE_FIND_ROOT_PATH without putting /usr/include
# (host glibc headers) on the cross compiler's include path.
mkdir -p "$PREFIX/include"
ln -sfn /usr/include/eigen3 "$PREFIX/include/eigen3"
ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"
ln -sfn /usr/include/CLI "$PREFIX/include/CLI"

LIBS=(lzo2 soxr fftw3f)
todo=()
for l in "${LIBS[@]}"; do [ -f "$STAMPS/$l" ] || todo+=("$l"); done
if ((${#todo[@]} == 0)); then
  echo "mingw deps already built in $PREFIX"
  exit 0
fi

# apt-get source needs deb-src entries; mirror the existing deb ones in a file of our own.
have_deb_src() {
  grep -Rqs -E '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_deb_src; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/tonelink-deb-src.sources >/dev/null
  else
    grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list |
      sed -E 's/^([[:space:]]*)deb[[:space:]]/\1deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/tonelink-deb-src.list >/dev/null
  fi
  updated=0  # the new source index must be fetched even if the lists were just updated
fi
if ! apt-cache showsrc lzo2 2>/dev/null | grep -q '^Package:'; then
  apt_update
fi

WORK="$(mktemp -d /tmp/tonelink-mingw-src.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
# apt drops privileges to _apt for downloads; let it write here.
chmod 755 "$WORK"
chown _apt "$WORK" 2>/dev/null || true

fetch() { # fetch SRCPKG -> prints unpacked directory
  (cd "$WORK" && apt-get source -q "$1" >"$WORK/$1.log" 2>&1) || { cat "$WORK/$1.log" >&2; exit 1; }
  find "$WORK" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1
}

TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.toolchain.cmake"
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
mkdir -p "$STAMPS"

cmake_build() { # cmake_build SRCPKG CMAKE_ARGS...: configure, build and install into PREFIX
  local pkg="$1"; shift
  local src; src="$(fetch "$pkg")"
  local log="$WORK/$pkg-build.log"
  { cmake -S "$src" -B "$src/_build" "${GEN[@]}" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DTONELINK_MINGW_DEPS="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF "$@" \
    && cmake --build "$src/_build" -j"$JOBS" \
    && cmake --install "$src/_build"; } >"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
}

build_lzo2() {
  cmake_build lzo2 -DENABLE_STATIC=ON -DENABLE_SHARED=OFF -DBUILD_TESTING=OFF
}

build_soxr() {
  # The double-precision AVX engine spills __m256 values to the stack, which GCC
  # misaligns on Win64 (GCC PR 54412); the SSE engines are safe.
  cmake_build libsoxr -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
    -DWITH_LSR_BINDINGS=OFF -DWITH_AVFFT=OFF -DWITH_CR64S=OFF
}

build_fftw3f() {
  # SSE2 only, for the same Win64 AVX stack-alignment fault. mingw has no
  # memalign/posix_memalign, so fftw must align its buffers itself.
  cmake_build fftw3 -DENABLE_FLOAT=ON -DENABLE_SSE2=ON -DENABLE_AVX=OFF -DENABLE_AVX2=OFF \
    -DENABLE_THREADS=OFF -DENABLE_OPENMP=OFF -DDISABLE_FORTRAN=ON -DBUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS=-DWITH_OUR_MALLOC
}

for l in "${todo[@]}"; do
  start=$SECONDS
  echo "== building $l for $HOST"
  "build_$l"
  touch "$STAMPS/$l"
  echo "== $l done in $((SECONDS - start))s"
done
