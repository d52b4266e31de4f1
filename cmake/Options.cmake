# Compiler warnings and sanitizer flags shared by every target of the project.
function(tonelink_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion-null
      -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2)
  endif()
endfunction()

if(TONELINK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TONELINK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TONELINK_FUZZ needs clang (CXX=clang++-14 CC=clang-14)")
  endif()
  # Coverage for everything (JUCE's readers included); only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TONELINK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# tonelink_numeric_kernels(file...): per-sample numeric code, called from its folder.
# ThreadSanitizer leaves it uninstrumented: it only reads and writes buffers
# its one job owns, and instrumenting every sample access made the conversion
# suites run about five times longer (most of the TSan stage's time). Thread
# start and join around the kernels' two-way splits are still seen (they go
# through the intercepted pthread calls), and ASan+UBSan instrument it fully.
function(tonelink_numeric_kernels)
  if(TONELINK_TSAN)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
  endif()
endfunction()

# JUCE's leak detector changes class layouts, so DEBUG/NDEBUG must agree
# between the library and everything that includes JUCE headers.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(DEBUG=1 _DEBUG=1)
else()
  add_compile_definitions(NDEBUG=1)
endif()
