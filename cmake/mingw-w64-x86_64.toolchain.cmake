# Cross-compile for 64-bit Windows with Debian's mingw-w64 (posix thread model).
# Static deps (lzo2, soxr, fftw3f) come from scripts/install-mingw-deps.sh.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.toolchain.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TONELINK_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers are named directly so the system alternatives stay untouched.
set(CMAKE_C_COMPILER ${TONELINK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TONELINK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TONELINK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TONELINK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TONELINK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(TONELINK_MINGW_DEPS "${CMAKE_SOURCE_DIR}/build/mingw-deps"
    CACHE PATH "Prefix holding the cross-built static dependencies")
# try_compile projects re-read this file from another source dir; hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TONELINK_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TONELINK_MINGW_TRIPLE} "${TONELINK_MINGW_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -static pulls libgcc, libstdc++ and winpthread in as archives (Windows system
# import libraries are archives too, so they still link), so the binaries import
# only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest runs the .exe tests through wine; WINEPREFIX is taken from the environment.
find_program(TONELINK_WINE NAMES wine wine64)
if(TONELINK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all ${TONELINK_WINE})
endif()
