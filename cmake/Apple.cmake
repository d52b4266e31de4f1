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

# tonelink_juce_module_sources(OUT MODULES_DIR APPLE MODULE...): the file each
# JUCE module is compiled from. On Apple that is the module's .mm wrapper,
# which includes the Objective-C parts (native/juce_mac_*.mm) that the .cpp
# leaves out or cannot compile.
function(tonelink_juce_module_sources out modules_dir apple)
  if(apple)
    set(ext mm)
  else()
    set(ext cpp)
  endif()
  set(sources "")
  foreach(m IN LISTS ARGN)
    set(f "${modules_dir}/${m}/${m}.${ext}")
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "JUCE module ${m} has no ${m}.${ext} in ${modules_dir}")
    endif()
    list(APPEND sources "${f}")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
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
