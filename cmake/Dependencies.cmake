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
