# The public header is the one list of exports: the linker's export list and
# the tests' symbol checks are generated from the declarations it carries
# (every exported function is declared on a line starting "TL_API <type> name(").
file(READ "${CMAKE_SOURCE_DIR}/include/tonelink.h" _tl_header)
string(REGEX MATCHALL "\nTL_API [^;(\n]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(" _tl_decls "${_tl_header}")
set(TONELINK_EXPORTS "")
foreach(d IN LISTS _tl_decls)
  string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ ]*\\($" "\\1" name "${d}")
  list(APPEND TONELINK_EXPORTS "${name}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/include/tonelink.h")

set(_tl_names_inc "")
set(_tl_version "{\n  global:\n")
foreach(name IN LISTS TONELINK_EXPORTS)
  string(APPEND _tl_names_inc "TL_EXPORT_NAME(${name})\n")
  string(APPEND _tl_version "    ${name};\n")
endforeach()
string(APPEND _tl_version "  local: *;\n};\n")
file(WRITE "${CMAKE_BINARY_DIR}/generated/tonelink_export_names.inc" "${_tl_names_inc}")
file(WRITE "${CMAKE_BINARY_DIR}/generated/tonelink.version" "${_tl_version}")
list(JOIN TONELINK_EXPORTS "\n  " _tl_def_names)
file(WRITE "${CMAKE_BINARY_DIR}/generated/tonelink.def" "EXPORTS\n  ${_tl_def_names}\n")

function(tonelink_apply_export_list target)
  if(NOT WIN32 AND NOT APPLE)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${CMAKE_BINARY_DIR}/generated/tonelink.version"
      -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_BINARY_DIR}/generated/tonelink.version")
  endif()
  if(WIN32)
    # Exactly the header's names, undecorated; the C++ runtime is linked statically.
    target_sources(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated/tonelink.def")
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  endif()
endfunction()
