# The three linkers' export lists as cmake/Exports.cmake generates them from
# the public header: each names exactly the header's functions, and the macOS
# one, given to a Mach-O linker (ld64.lld) with stand-ins for the functions and
# one more global, makes a dylib exporting exactly those (checked as the Mac's
# exported_symbols test checks the real dylib).
# Run as: cmake -DSOURCE=<source> -DDIR=<work> -DCC=<clang> -DLD64=<ld64.lld> -DNM=<llvm-nm> -P export_lists.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE}/cmake/Exports.cmake)
set(header ${SOURCE}/include/tonelink.h)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})

set(failures "")
function(expect_names what actual)
  set(expected ${names})
  list(SORT expected)
  list(SORT actual)
  if(NOT actual STREQUAL expected)
    set(extra ${actual})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${actual})
    set(failures "${failures}\n  ${what}: not in the header: '${extra}'; missing: '${missing}'" PARENT_SCOPE)
  endif()
endfunction()

# Every TL_API line of the header is read as the one function it declares:
# a declaration the pattern misses would silently not be exported.
tonelink_header_exports(names ${header})
file(STRINGS ${header} decls REGEX "^TL_API ")
set(declared "")
foreach(d IN LISTS decls)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(" _ "${d}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
expect_names("TL_API declarations" "${declared}")
set(unique ${names})
list(REMOVE_DUPLICATES unique)
if(NOT unique STREQUAL names)
  set(failures "${failures}\n  a name is declared twice")
endif()

tonelink_write_export_lists(${DIR} ${names})

file(READ ${DIR}/tonelink.version version)
if(NOT version MATCHES "^{\n  global:\n(.*)  local: \\*;\n};\n$")
  set(failures "${failures}\n  tonelink.version is not a version script hiding everything else:\n${version}")
endif()
string(REGEX MATCHALL "[A-Za-z0-9_]+" globals "${CMAKE_MATCH_1}")
expect_names("tonelink.version" "${globals}")

file(STRINGS ${DIR}/tonelink.def def)
list(POP_FRONT def first)
if(NOT first STREQUAL "EXPORTS")
  set(failures "${failures}\n  tonelink.def does not start with EXPORTS")
endif()
list(TRANSFORM def STRIP)
expect_names("tonelink.def" "${def}")

file(STRINGS ${DIR}/tonelink.exported_symbols macho)
set(stripped "")
foreach(s IN LISTS macho)
  if(NOT s MATCHES "^_([A-Za-z0-9_]+)$")
    set(failures "${failures}\n  tonelink.exported_symbols: '${s}' is not a C name's Mach-O symbol")
  endif()
  list(APPEND stripped ${CMAKE_MATCH_1})
endforeach()
expect_names("tonelink.exported_symbols" "${stripped}")

# A dylib for both Mac architectures linked with the list.
set(stub "")
foreach(n IN LISTS names)
  string(APPEND stub "void ${n}(void) {}\n")
endforeach()
string(APPEND stub "void tonelink_internal_helper(void) {}\nint tonelink_internal_counter = 1;\n")
file(WRITE ${DIR}/stubs.c "${stub}")
foreach(arch x86_64 arm64)
  execute_process(COMMAND ${CC} --target=${arch}-apple-macos10.14 -c ${DIR}/stubs.c -o ${DIR}/stubs-${arch}.o
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    execute_process(COMMAND ${LD64} -dylib -arch ${arch} -platform_version macos 10.14 10.14
      -install_name @rpath/libtonelink.dylib -exported_symbols_list ${DIR}/tonelink.exported_symbols
      -o ${DIR}/libtonelink-${arch}.dylib ${DIR}/stubs-${arch}.o RESULT_VARIABLE rc ERROR_VARIABLE err)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the ${arch} stand-in dylib did not build: ${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIB=${DIR}/libtonelink-${arch}.dylib -DNAMES=${DIR}/tonelink_export_names.inc
    -DTOOL=${NM} -DMACHO=ON -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    set(failures "${failures}\n  ${arch} dylib linked with tonelink.exported_symbols: ${err}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "export lists:${failures}")
endif()
