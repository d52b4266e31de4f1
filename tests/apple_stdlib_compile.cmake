# The library's sources that include the headers of the calls Apple's libc++
# lacks at 10.14 (atomics, synchronisation, file system, number conversion,
# formatting; apple_stdlib_scan reads every source), compiled (syntax only) by clang for x86_64 macOS 10.14 against LLVM's libc++ headers with
# the vendor availability annotations on, as Apple's libc++ ships them: a
# call Apple's libc++ lacks at 10.14 is an error, as it is on a Mac.
# There is no macOS SDK here: the C library is Linux's, and JUCE takes its
# Linux branch (__linux__ is defined), so only our code and the C++ library
# are checked for Apple; the Objective-C++ and platform files are not
# compiled. Debian's libc++ is built without the annotations: the check uses
# a copy of its __config_site that leaves them on, and declares the few
# Darwin locale functions libc++ expects from <xlocale.h>.
# Run as: cmake -DSOURCE=<source> -DDIR=<work> -DCXX=<clang++> -DLIBCXX=<libc++ headers>
#   -DINCLUDES=<dir|dir...> -DDEFINES=<def|def...> [-DFILES=<file;...>] -P apple_stdlib_compile.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DIR})
set(overlay ${DIR}/overlay)
file(READ ${LIBCXX}/__config_site site)
string(REGEX REPLACE "#define _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS[^\n]*\n" "" site "${site}")
file(WRITE ${overlay}/__config_site "${site}")
file(WRITE ${overlay}/xlocale.h [=[
#pragma once
#include <ctype.h>
#include <locale.h>
#include <stddef.h>
#undef isdigit_l
#undef isxdigit_l
#define LC_C_LOCALE ((locale_t)0)
#ifdef __cplusplus
extern "C" {
#endif
int sscanf_l(const char*, locale_t, const char*, ...);
int snprintf_l(char*, size_t, locale_t, const char*, ...);
int asprintf_l(char**, locale_t, const char*, ...);
#ifdef __cplusplus
}
#endif
]=])

execute_process(COMMAND ${CXX} -print-multiarch OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(flags --target=x86_64-apple-macosx10.14 -std=c++20 -fsyntax-only -Werror=unguarded-availability-new
  -nostdinc++ -isystem ${overlay} -isystem ${LIBCXX} -isystem /usr/include/${multiarch}
  # Linux's C headers under an Apple target: Darwin's nullability macros and
  # the POSIX names libc++ uses on Apple.
  -U__nonnull -U__nullable -D_GNU_SOURCE -D__linux__=1 -Dlinux=1
  # What the SDK's headers tell the libraries that check it (nlohmann's JSON).
  -D__MAC_OS_X_VERSION_MIN_REQUIRED=101400)
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
string(REPLACE "|" ";" DEFINES "${DEFINES}")
foreach(d IN LISTS INCLUDES)
  list(APPEND flags -isystem ${d})
endforeach()
foreach(d IN LISTS DEFINES)
  list(APPEND flags -D${d})
endforeach()

if(NOT FILES)
  set(FILES "")
  foreach(folder bridge link device firmware audiofile nam clone sim compress drum exports)
    file(GLOB_RECURSE candidates ${SOURCE}/${folder}/*.cpp)
    foreach(f IN LISTS candidates)
      # Platform and tick-driver files: not portable code.
      if(f MATCHES "_(mac|windows|linux|host|timers)\\.cpp$")
        continue()
      endif()
      file(READ ${f} text)
      if(text MATCHES "#include <(atomic|filesystem|charconv|format|barrier|latch|semaphore)>")
        list(APPEND FILES ${f})
      endif()
    endforeach()
  endforeach()
endif()

set(failures "")
foreach(f IN LISTS FILES)
  execute_process(COMMAND ${CXX} ${flags} ${f} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${err}")
    string(REPLACE ";" "\n    " errors "${errors}")
    file(RELATIVE_PATH rel ${SOURCE} ${f})
    string(APPEND failures "\n  ${rel}:\n    ${errors}")
  endif()
endforeach()
list(LENGTH FILES n)
if(n EQUAL 0)
  message(FATAL_ERROR "no source to compile")
endif()
if(failures)
  message(FATAL_ERROR "not compilable for macOS 10.14 with Apple's libc++:${failures}")
endif()
