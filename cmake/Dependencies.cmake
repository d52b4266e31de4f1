# System libraries (Debian packages on Linux; cross-built static libraries for
# the Windows build; static libraries built from source for macOS) gathered in
# one interface target.
add_library(tonelink_deps INTERFACE)
find_package(Threads REQUIRED)

if(APPLE)
  # Linked into the dylib, so the application bundle needs no other library.
  set(TONELINK_MACOS_DEPS "${CMAKE_SOURCE_DIR}/build/macos-deps"
      CACHE PATH "Prefix holding the static liblzo2, libsoxr and libfftw3f (scripts/install-macos-deps.sh)")
  tonelink_find_static_library(LZO_LIBRARY lzo2 "${TONELINK_MACOS_DEPS}")
  tonelink_find_static_library(SOXR_LIBRARY soxr "${TONELINK_MACOS_DEPS}")
  tonelink_find_static_library(FFTW3F_LIBRARY fftw3f "${TONELINK_MACOS_DEPS}")
  # Their headers from the same prefix, never a package manager's other version.
  set(_tl_dep_headers PATHS "${TONELINK_MACOS_DEPS}/include" NO_DEFAULT_PATH)
else()
  find_library(LZO_LIBRARY NAMES lzo2 liblzo2.a REQUIRED)
  find_library(SOXR_LIBRARY NAMES soxr libsoxr.a REQUIRED)
  # Single-precision FFTW: the real FFT of the clone's transfer-function estimates.
  find_library(FFTW3F_LIBRARY NAMES fftw3f libfftw3f.a REQUIRED)
  set(_tl_dep_headers "")
endif()

find_path(LZO_INCLUDE_DIR lzo/lzo1x.h ${_tl_dep_headers} REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${LZO_INCLUDE_DIR})
target_link_libraries(tonelink_deps INTERFACE ${LZO_LIBRARY} Threads::Threads)

find_path(SOXR_INCLUDE_DIR soxr.h ${_tl_dep_headers} REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${SOXR_INCLUDE_DIR})
target_link_libraries(tonelink_deps INTERFACE ${SOXR_LIBRARY})

find_path(FFTW3F_INCLUDE_DIR fftw3.h ${_tl_dep_headers} REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${FFTW3F_INCLUDE_DIR})
target_link_libraries(tonelink_deps INTERFACE ${FFTW3F_LIBRARY})

# Header-only: Eigen and nlohmann-json (the model kit).
find_path(EIGEN3_INCLUDE_DIR Eigen/Core PATH_SUFFIXES eigen3 REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${EIGEN3_INCLUDE_DIR} ${NLOHMANN_JSON_INCLUDE_DIR})
