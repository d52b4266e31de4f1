# The macOS build's decisions (cmake/Apple.cmake) on inputs a Mac would give
# them, in script mode: cmake -DSOURCE=<source> -DJUCE=<modules> -DDIR=<work> -P apple_config.cmake
# A case that must stop the configuration runs in a cmake of its own (-DCASE=...).
cmake_minimum_required(VERSION 3.25)
include(${SOURCE}/cmake/Apple.cmake)

if(DEFINED CASE)
  if(CASE STREQUAL "old-target")
    tonelink_macos_deployment_target(t 10.13)
  elseif(CASE STREQUAL "dylib-only")
    tonelink_find_static_library(l soxr ${DIR}/dylib-only)
  elseif(CASE STREQUAL "missing-dependency")
    tonelink_juce_frameworks(f ${DIR}/modules mod_b)
  elseif(CASE STREQUAL "no-wrapper")
    tonelink_juce_module_sources(s ${DIR}/modules 1 mod_a)
  elseif(CASE STREQUAL "juce-check")
    tonelink_juce_check(${ARGS})
  endif()
  return()
endif()

set(failures "")
function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    set(failures "${failures}\n  ${what}: got '${actual}', expected '${expected}'" PARENT_SCOPE)
  endif()
endfunction()
function(expect_refused case pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DDIR=${DIR} -DCASE=${case} "-DARGS=${ARGN}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")  # CMake wraps long messages
  if(rc EQUAL 0 OR NOT err MATCHES "${pattern}")
    set(failures "${failures}\n  ${case} was not refused with '${pattern}' (status ${rc}): ${err}" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${DIR})

# Deployment target: the minimum unless the user asks for a newer one; older is refused.
tonelink_macos_deployment_target(t "")
expect("no request" "${t}" "${TONELINK_MACOS_MINIMUM}")
tonelink_macos_deployment_target(t 11.0)
expect("a newer request" "${t}" "11.0")
expect_refused(old-target "10.13 is below ${TONELINK_MACOS_MINIMUM}")
# The tool: std::filesystem's 10.15 at least, a newer build target kept.
tonelink_macos_tool_target(t 10.14)
expect("the tool at 10.14" "${t}" "10.15")
tonelink_macos_tool_target(t 12.0)
expect("the tool at 12.0" "${t}" "12.0")

# Static dependencies: the archive even beside a dylib; a dylib alone is refused.
# The library search as CMake's Darwin platform sets it up (dylibs first).
set(CMAKE_FIND_LIBRARY_PREFIXES lib)
set(CMAKE_FIND_LIBRARY_SUFFIXES .tbd .dylib .so .a)
foreach(f static/lib/libsoxr.a static/lib/libsoxr.dylib static/lib/libsoxr.0.dylib dylib-only/lib/libsoxr.dylib)
  file(WRITE ${DIR}/${f} "")
endforeach()
tonelink_find_static_library(l soxr ${DIR}/static)
expect("soxr beside its dylib" "${l}" "${DIR}/static/lib/libsoxr.a")
expect_refused(dylib-only "libsoxr.a not found in ${DIR}/dylib-only/lib")

# JUCE modules: the .mm wrappers on Apple, the .cpp files elsewhere, for the
# modules as the installed JUCE ships them.
set(modules juce_core juce_events juce_audio_basics juce_audio_devices juce_audio_formats)
tonelink_juce_module_sources(apple_sources ${JUCE} 1 ${modules})
tonelink_juce_module_sources(other_sources ${JUCE} "" ${modules})
foreach(m IN LISTS modules)
  list(POP_FRONT apple_sources a)
  list(POP_FRONT other_sources o)
  expect("${m} on Apple" "${a}" "${JUCE}/${m}/${m}.mm")
  expect("${m} elsewhere" "${o}" "${JUCE}/${m}/${m}.cpp")
endforeach()
# ... and the installed JUCE's declarations hold no dependency outside the five.
tonelink_juce_frameworks(frameworks ${JUCE} ${modules})
if(NOT frameworks)
  set(failures "${failures}\n  no framework read from ${JUCE}'s module declarations")
endif()

# Frameworks from module declarations: both spellings of lists, each framework
# once, weak ones weak unless also required; dependencies must be built too.
file(WRITE ${DIR}/modules/mod_a/mod_a.h "/*\n BEGIN_JUCE_MODULE_DECLARATION\n  ID: mod_a\n  dependencies:\n  OSXFrameworks:      Cocoa Foundation\n  iOSFrameworks:      UIKit\n END_JUCE_MODULE_DECLARATION\n*/\n")
file(WRITE ${DIR}/modules/mod_b/mod_b.h "/*\n BEGIN_JUCE_MODULE_DECLARATION\n  ID: mod_b\n  dependencies:       mod_a\n  OSXFrameworks:      Foundation, CoreAudio\n  WeakOSXFrameworks:  Metal Cocoa\n END_JUCE_MODULE_DECLARATION\n*/\n")
tonelink_juce_frameworks(f ${DIR}/modules mod_a mod_b)
expect("frameworks of mod_a and mod_b" "${f}"
  "-framework Cocoa;-framework Foundation;-framework CoreAudio;-weak_framework Metal")
expect_refused(missing-dependency "mod_b depends on mod_a, which is not among the modules built")
file(WRITE ${DIR}/modules/mod_a/mod_a.cpp "")
expect_refused(no-wrapper "mod_a has no mod_a.mm")

# A module with more than one unit (JUCE 8's juce_core): every top-level
# <module>*.cpp, each by its .mm where it has one on Apple, the module's own first.
foreach(f mod_c.cpp mod_c.mm mod_c_CompilationTime.cpp mod_c_objc.mm mod_c.h other.cpp)
  file(WRITE ${DIR}/modules/mod_c/${f} "")
endforeach()
tonelink_juce_module_sources(s ${DIR}/modules 1 mod_c)
expect("mod_c's units on Apple" "${s}"
  "${DIR}/modules/mod_c/mod_c.mm;${DIR}/modules/mod_c/mod_c_CompilationTime.cpp;${DIR}/modules/mod_c/mod_c_objc.mm")
tonelink_juce_module_sources(s ${DIR}/modules "" mod_c)
expect("mod_c's units elsewhere" "${s}" "${DIR}/modules/mod_c/mod_c.cpp;${DIR}/modules/mod_c/mod_c_CompilationTime.cpp")

# The JUCE release: read from juce_core's macros; 7.0.5 to 8.x, JUCE 8 from
# AppleClang 16 (Xcode 16) on, AppleClang 14 at least.
tonelink_juce_version(v ${JUCE})
expect("the installed JUCE's version" "${v}" "7.0.5")
file(WRITE ${DIR}/juce8/juce_core/system/juce_StandardHeader.h
  "#pragma once\n#define JUCE_MAJOR_VERSION      8\n#define JUCE_MINOR_VERSION      0\n#define JUCE_BUILDNUMBER        12\n")
tonelink_juce_version(v ${DIR}/juce8)
expect("a JUCE 8 release's version" "${v}" "8.0.12")
foreach(ok "7.0.5;GNU;12.2.0" "7.0.5;AppleClang;15.0.0" "7.0.12;AppleClang;14.0.3" "8.0.12;AppleClang;16.0.0"
           "8.0.3;AppleClang;17.0.0" "8.0.3;Clang;14.0.6")
  tonelink_juce_check(${ok})  # stops this script when refused
endforeach()
foreach(refused "7.0.4;GNU;12.2.0|JUCE 7.0.4 is not supported" "9.0.0;AppleClang;16.0.0|JUCE 9.0.0 is not supported"
                "7.0.5;AppleClang;16.0.0|JUCE 7.0.5 does not build with AppleClang 16.0.0"
                "7.0.12;AppleClang;16.0.0|JUCE 7.0.12 does not build with AppleClang 16.0.0"
                "8.0.3;AppleClang;13.1.6|AppleClang 13.1.6 is too old")
  string(REPLACE "|" ";" c "${refused}")
  list(POP_BACK c pattern)
  expect_refused(juce-check "${pattern}" ${c})
endforeach()

# Per-architecture options: as they are for that architecture alone, only to
# its compile in a universal build, none without it.
tonelink_arch_options(o x86_64 "x86_64" -mavx2 -mfma)
expect("x86_64 alone" "${o}" "-mavx2;-mfma")
tonelink_arch_options(o x86_64 "arm64;x86_64" -mavx2 -mfma)
expect("universal" "${o}" "-Xarch_x86_64;-mavx2;-Xarch_x86_64;-mfma")
tonelink_arch_options(o x86_64 "arm64" -mavx2 -mfma)
expect("arm64 alone" "${o}" "")

if(failures)
  message(FATAL_ERROR "macOS configuration decisions:${failures}")
endif()
