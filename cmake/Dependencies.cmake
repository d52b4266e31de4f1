# System libraries (Debian packages on Linux; cross-built static libraries for
# the Windows build) gathered in one interface target.
add_library(tonelink_deps INTERFACE)
find_package(Threads REQUIRED)

find_path(LZO_INCLUDE_DIR lzo/lzo1x.h REQUIRED)
find_library(LZO_LIBRARY NAMES lzo2 liblzo2.a REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${LZO_INCLUDE_DIR})
target_link_libraries(tonelink_deps INTERFACE ${LZO_LIBRARY} Threads::Threads)

find_path(SOXR_INCLUDE_DIR soxr.h REQUIRED)
find_library(SOXR_LIBRARY NAMES soxr libsoxr.a REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${SOXR_INCLUDE_DIR})
target_link_libraries(tonelink_deps INTERFACE ${SOXR_LIBRARY})

# Single-precision FFTW: the real FFT of the clone's transfer-function estimates.
find_path(FFTW3F_INCLUDE_DIR fftw3.h REQUIRED)
find_library(FFTW3F_LIBRARY NAMES fftw3f libfftw3f.a REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${FFTW3F_INCLUDE_DIR})
target_link_libraries(tonelink_deps INTERFACE ${FFTW3F_LIBRARY})

# Header-only: Eigen and nlohmann-json (the model kit).
find_path(EIGEN3_INCLUDE_DIR Eigen/Core PATH_SUFFIXES eigen3 REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
target_include_directories(tonelink_deps INTERFACE ${EIGEN3_INCLUDE_DIR} ${NLOHMANN_JSON_INCLUDE_DIR})
