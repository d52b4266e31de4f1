# Decisions of the macOS build, as functions of their inputs only: the
# project calls them with its own settings, and tests/apple_config.cmake
# includes this file in script mode and calls them with others.

# The oldest macOS the library and the application run on. Aligned operator
# new (used for the models' vector buffers) needs 10.14.
set(TONELINK_MACOS_MINIMUM 10.14)

# tonelink_macos_deployment_target(OUT REQUESTED): the deployment target to
# build for. REQUESTED (a -DCMAKE_OSX_DEPLOYMENT_TARGET or MACOSX_DEPLOYMENT_TARGET
# given by the user) wins when set; below the minimum is refused, as the
# binaries would then claim to run where they cannot.
function(tonelink_macos_deployment_target out requested)
  if(requested STREQUAL "")
    set(requested ${TONELINK_MACOS_MINIMUM})
  elseif(requested VERSION_LESS TONELINK_MACOS_MINIMUM)
    message(FATAL_ERROR "macOS deployment target ${requested} is below ${TONELINK_MACOS_MINIMUM}, the oldest tonelink supports")
  endif()
  set(${out} ${requested} PARENT_SCOPE)
endfunction()

# The command-line tool reads and writes files through std::filesystem, which
# Apple's libc++ has from 10.15: the tool alone is built for that target.
set(TONELINK_MACOS_TOOL_MINIMUM 10.15)

# tonelink_macos_tool_target(OUT TARGET): the tool's deployment target for a
# build whose binaries target TARGET (the newer of the two).
function(tonelink_macos_tool_target out target)
  if(target VERSION_LESS TONELINK_MACOS_TOOL_MINIMUM)
    set(target ${TONELINK_MACOS_TOOL_MINIMUM})
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# tonelink_juce_module_sources(OUT MODULES_DIR APPLE MODULE...): the files each
# JUCE module is compiled from, by JUCE's own rule: the module folder's
# top-level <module>*.cpp files (JUCE 8's juce_core adds one beside
# juce_core.cpp), each replaced on Apple by its .mm wrapper where there is one,
# which includes the Objective-C parts (native/juce_mac_*.mm) that the .cpp
# leaves out or cannot compile. On Apple <module>.mm itself is required.
function(tonelink_juce_module_sources out modules_dir apple)
  set(sources "")
  foreach(m IN LISTS ARGN)
    set(main "${modules_dir}/${m}/${m}.cpp")
    if(apple)
      set(main "${modules_dir}/${m}/${m}.mm")
    endif()
    if(NOT EXISTS "${main}")
      get_filename_component(ext "${main}" LAST_EXT)
      message(FATAL_ERROR "JUCE module ${m} has no ${m}${ext} in ${modules_dir}")
    endif()
    file(GLOB units RELATIVE "${modules_dir}/${m}" "${modules_dir}/${m}/${m}*.cpp" "${modules_dir}/${m}/${m}*.mm")
    set(stems "")
    foreach(u IN LISTS units)
      string(REGEX REPLACE "\\.(cpp|mm)$" "" stem "${u}")
      list(APPEND stems "${stem}")
    endforeach()
    list(REMOVE_DUPLICATES stems)
    list(SORT stems)
    # <module> first, then the others in name order.
    list(REMOVE_ITEM stems "${m}")
    list(PREPEND stems "${m}")
    foreach(stem IN LISTS stems)
      set(base "${modules_dir}/${m}/${stem}")
      if(apple AND EXISTS "${base}.mm")
        list(APPEND sources "${base}.mm")
      elseif(EXISTS "${base}.cpp")
        list(APPEND sources "${base}.cpp")
      endif()
    endforeach()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# JUCE releases the build takes: 7.0.5 (Debian's, the one tested here) and
# later 7.x, and 8.x. Xcode 16's clang (AppleClang 16) builds JUCE 8 only;
# the library's C++20 needs AppleClang 14 (Xcode 14) at least.
set(TONELINK_JUCE_OLDEST 7.0.5)
set(TONELINK_JUCE_BEYOND 9)
set(TONELINK_APPLECLANG_OLDEST 14)
set(TONELINK_APPLECLANG_JUCE8 16)

# tonelink_juce_version(OUT MODULES_DIR): the JUCE release in MODULES_DIR,
# "major.minor.build", from juce_core's version macros.
function(tonelink_juce_version out modules_dir)
  set(header "${modules_dir}/juce_core/system/juce_StandardHeader.h")
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "No JUCE release in ${modules_dir}: ${header} is missing")
  endif()
  file(STRINGS "${header}" lines REGEX "^#define JUCE_(MAJOR_VERSION|MINOR_VERSION|BUILDNUMBER)[ \t]+[0-9]+")
  set(major "")
  set(minor "")
  set(build "")
  foreach(l IN LISTS lines)
    string(REGEX MATCH "^#define JUCE_([A-Z_]+)[ \t]+([0-9]+)" _ "${l}")
    if(CMAKE_MATCH_1 STREQUAL "MAJOR_VERSION")
      set(major ${CMAKE_MATCH_2})
    elseif(CMAKE_MATCH_1 STREQUAL "MINOR_VERSION")
      set(minor ${CMAKE_MATCH_2})
    else()
      set(build ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(major STREQUAL "" OR minor STREQUAL "" OR build STREQUAL "")
    message(FATAL_ERROR "No JUCE version in ${header}")
  endif()
  set(${out} "${major}.${minor}.${build}" PARENT_SCOPE)
endfunction()

# tonelink_juce_check(VERSION COMPILER_ID COMPILER_VERSION): stops the
# configuration for a JUCE release outside the supported ones, or (AppleClang)
# a compiler that cannot build the library or this JUCE.
function(tonelink_juce_check version compiler_id compiler_version)
  if(version VERSION_LESS TONELINK_JUCE_OLDEST OR NOT version VERSION_LESS TONELINK_JUCE_BEYOND)
    message(FATAL_ERROR "JUCE ${version} is not supported: give a JUCE ${TONELINK_JUCE_OLDEST} to 7.x or 8.x release (TONELINK_JUCE_DIR)")
  endif()
  if(compiler_id STREQUAL "AppleClang")
    if(compiler_version VERSION_LESS TONELINK_APPLECLANG_OLDEST)
      message(FATAL_ERROR "AppleClang ${compiler_version} is too old: tonelink needs Xcode ${TONELINK_APPLECLANG_OLDEST} or newer")
    endif()
    if(NOT compiler_version VERSION_LESS TONELINK_APPLECLANG_JUCE8 AND version VERSION_LESS 8)
      message(FATAL_ERROR "JUCE ${version} does not build with AppleClang ${compiler_version} (Xcode ${TONELINK_APPLECLANG_JUCE8} or newer): "
                          "give a JUCE 8 release as TONELINK_JUCE_DIR, or build with Xcode 14 or 15")
    endif()
  endif()
endfunction()

# tonelink_juce_frameworks(OUT MODULES_DIR MODULE...): the link items for the
# macOS frameworks the modules declare in their headers (OSXFrameworks and
# WeakOSXFrameworks), as JUCE's own build reads them, so a different JUCE
# release brings its own list. Also refuses a module whose declared JUCE
# dependencies are not among MODULE...: it would fail to link.
function(tonelink_juce_frameworks out modules_dir)
  set(strong "")
  set(weak "")
  foreach(m IN LISTS ARGN)
    file(STRINGS "${modules_dir}/${m}/${m}.h" lines REGEX "^[ \t]*(dependencies|OSXFrameworks|WeakOSXFrameworks):")
    foreach(l IN LISTS lines)
      string(REGEX MATCH "^[ \t]*([A-Za-z]+):(.*)$" _ "${l}")
      set(key ${CMAKE_MATCH_1})
      string(REGEX REPLACE "[, \t]+" ";" values "${CMAKE_MATCH_2}")
      list(REMOVE_ITEM values "")
      if(key STREQUAL "dependencies")
        foreach(d IN LISTS values)
          if(NOT d IN_LIST ARGN)
            message(FATAL_ERROR "JUCE module ${m} depends on ${d}, which is not among the modules built")
          endif()
        endforeach()
      elseif(key STREQUAL "OSXFrameworks")
        list(APPEND strong ${values})
      else()
        list(APPEND weak ${values})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES strong)
  list(REMOVE_DUPLICATES weak)
  list(REMOVE_ITEM weak ${strong})
  set(items "")
  foreach(f IN LISTS strong)
    list(APPEND items "-framework ${f}")
  endforeach()
  foreach(f IN LISTS weak)
    list(APPEND items "-weak_framework ${f}")
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# tonelink_find_static_library(VAR NAME PREFIX): PREFIX/lib/libNAME.a and
# nothing else. find_library would take a dylib first, and a dylib outside
# the application bundle is missing on the user's Mac.
function(tonelink_find_static_library var name prefix)
  find_library(${var} NAMES lib${name}.a PATHS "${prefix}/lib" NO_DEFAULT_PATH NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "lib${name}.a not found in ${prefix}/lib: run scripts/install-macos-deps.sh ${prefix}")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# tonelink_arch_options(OUT ARCH ARCHITECTURES OPTION...): compile options
# meant for one CPU architecture. A single-architecture build takes them as
# they are; a universal one (several CMAKE_OSX_ARCHITECTURES) passes them to
# ARCH's compile only (-Xarch_ARCH); a build without ARCH gets none.
function(tonelink_arch_options out arch architectures)
  set(options "")
  list(LENGTH architectures n)
  if(arch IN_LIST architectures)
    if(n EQUAL 1)
      set(options ${ARGN})
    else()
      foreach(o IN LISTS ARGN)
        list(APPEND options "-Xarch_${arch}" "${o}")
      endforeach()
    endif()
  endif()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# tonelink_macos_deployment_target_default(): before project(), where CMake's
# Apple platform setup reads it, makes CMAKE_OSX_DEPLOYMENT_TARGET a cache
# entry holding the deployment target (one given by the user stays).
macro(tonelink_macos_deployment_target_default)
  if(CMAKE_HOST_APPLE OR CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    if(DEFINED CMAKE_OSX_DEPLOYMENT_TARGET)
      tonelink_macos_deployment_target(_tl_osx_target "${CMAKE_OSX_DEPLOYMENT_TARGET}")
    else()
      tonelink_macos_deployment_target(_tl_osx_target "$ENV{MACOSX_DEPLOYMENT_TARGET}")
    endif()
    set(CMAKE_OSX_DEPLOYMENT_TARGET ${_tl_osx_target} CACHE STRING "Oldest macOS the binaries run on")
  endif()
endmacro()
