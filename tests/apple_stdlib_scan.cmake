# Standard-library calls that Apple's libc++ lacks at the library's macOS
# deployment target (10.14), found by reading the library's sources: atomic
# wait/notify, std::barrier, std::latch and the semaphores (macOS 11),
# std::filesystem (10.15; allowed inside `#ifdef _WIN32` branches),
# std::to_chars/std::from_chars (floating point from 13.3; integer overloads
# are not worth the difference), std::format and std::atomic_ref (not in the
# libc++ of the Xcode versions the build supports). The tool (cli/) has its
# own deployment target and the tests run on the build Mac: not scanned.
# Run as: cmake -DSOURCE=<source> [-DFOLDERS=a;b] -P apple_stdlib_scan.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT FOLDERS)
  set(FOLDERS bridge link device firmware audiofile nam clone sim compress drum exports)
endif()

set(banned
  "std::filesystem" "std::(experimental::)?(to|from)_chars" "std::format" "std::v?format_to"
  "std::barrier" "std::latch" "std::(counting|binary)_semaphore" "std::atomic_ref"
  "std::atomic_(flag_)?(wait|notify_one|notify_all)"
  "#include <(barrier|latch|semaphore|format)>")

set(failures "")
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE files ${SOURCE}/${folder}/*.cpp ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.mm)
  foreach(file IN LISTS files)
    # Windows-only files never reach macOS.
    if(file MATCHES "_windows\\.(cpp|h)$")
      continue()
    endif()
    file(STRINGS ${file} lines)
    # Names declared as atomics in this file: their wait/notify is the
    # call (a condition variable's wait/notify is not).
    set(atomics "")
    foreach(line IN LISTS lines)
      if(line MATCHES "std::atomic(_flag|<[^;]*>)[ &]+([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND atomics ${CMAKE_MATCH_2})
      endif()
    endforeach()
    set(number 0)
    set(depth 0)        # nesting of #if blocks
    set(windepth -1)    # depth of the innermost Windows-only branch, -1 outside
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "^[ \t]*#[ \t]*if")
        math(EXPR depth "${depth} + 1")
        if(windepth EQUAL -1 AND code MATCHES "^[ \t]*#[ \t]*(ifdef[ \t]+_WIN32|if[ \t]+defined[ \t]*\\(?[ \t]*_WIN32[ \t]*\\)?[ \t]*$)")
          set(windepth ${depth})
        endif()
        continue()
      elseif(code MATCHES "^[ \t]*#[ \t]*(else|elif)")
        if(windepth EQUAL depth)
          set(windepth -1)
        endif()
        continue()
      elseif(code MATCHES "^[ \t]*#[ \t]*endif")
        if(windepth EQUAL depth)
          set(windepth -1)
        endif()
        math(EXPR depth "${depth} - 1")
        continue()
      endif()
      set(found "")
      foreach(pattern IN LISTS banned)
        if(code MATCHES "${pattern}")
          set(found "${CMAKE_MATCH_0}")
          break()
        endif()
      endforeach()
      foreach(name IN LISTS atomics)
        if(code MATCHES "(^|[^A-Za-z0-9_])${name}(\\.|->)(wait|notify_one|notify_all)\\(")
          set(found "${name}${CMAKE_MATCH_2}${CMAKE_MATCH_3} on an atomic")
        endif()
      endforeach()
      if(found STREQUAL "")
        continue()
      endif()
      if(found MATCHES "^std::filesystem" AND NOT windepth EQUAL -1)
        continue()
      endif()
      file(RELATIVE_PATH rel ${SOURCE} ${file})
      string(APPEND failures "\n  ${rel}:${number}: ${found}")
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "calls unavailable in Apple's libc++ at the macOS deployment target:${failures}")
endif()
