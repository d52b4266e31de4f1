# The public header is the one list of exports: the linkers' export lists and
# the tests' symbol checks are generated from the declarations it carries
# (every exported function is declared on a line starting "TL_API <type> name(").
# tests/export_lists.cmake includes this file in script mode.

# tonelink_header_exports(OUT HEADER): the names HEADER's TL_API lines declare.
function(tonelink_header_exports out header)
  file(READ "${header}" text)
  string(REGEX MATCHALL "\nTL_API [^;(\n]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(" decls "${text}")
  set(names "")
  foreach(d IN LISTS decls)
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ ]*\\($" "\\1" name "${d}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# tonelink_write_export_lists(DIR NAME...): the export list in each linker's
# format, and the names for the tests:
#   tonelink.version            GNU ld version script (Linux)
#   tonelink.def                module-definition file (Windows)
#   tonelink.exported_symbols   ld64 -exported_symbols_list (macOS: C names
#                               carry a leading underscore in Mach-O)
#   tonelink_export_names.inc   TL_EXPORT_NAME(name) lines
function(tonelink_write_export_lists dir)
  set(names_inc "")
  set(version "{\n  global:\n")
  set(def "EXPORTS\n")
  set(macho "")
  foreach(name IN LISTS ARGN)
    string(APPEND names_inc "TL_EXPORT_NAME(${name})\n")
    string(APPEND version "    ${name};\n")
    string(APPEND def "  ${name}\n")
    string(APPEND macho "_${name}\n")
  endforeach()
  string(APPEND version "  local: *;\n};\n")
  file(WRITE "${dir}/tonelink_export_names.inc" "${names_inc}")
  file(WRITE "${dir}/tonelink.version" "${version}")
  file(WRITE "${dir}/tonelink.def" "${def}")
  file(WRITE "${dir}/tonelink.exported_symbols" "${macho}")
endfunction()

function(tonelink_apply_export_list target)
  set(generated "${CMAKE_BINARY_DIR}/generated")
  if(WIN32)
    # Exactly the header's names, undecorated; the C++ runtime is linked statically.
    target_sources(${target} PRIVATE "${generated}/tonelink.def")
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  elseif(APPLE)
    # ld64 refuses undefined symbols in a dylib by default.
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${generated}/tonelink.exported_symbols")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${generated}/tonelink.exported_symbols")
  else()
    target_link_options(${target} PRIVATE "-Wl,--version-script=${generated}/tonelink.version" -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${generated}/tonelink.version")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
tonelink_header_exports(TONELINK_EXPORTS "${CMAKE_SOURCE_DIR}/include/tonelink.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/include/tonelink.h")
tonelink_write_export_lists("${CMAKE_BINARY_DIR}/generated" ${TONELINK_EXPORTS})
