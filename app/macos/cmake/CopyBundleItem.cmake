# Copies a framework (or any folder) into an application bundle as it is:
# symbolic links stay links. A framework's Versions/Current and its top-level
# links turned into copies make a bundle that codesign refuses, and `cmake -E
# copy_directory` follows links. Replaces an older copy at the destination.
# Run as: cmake -DSRC=<folder> -DDEST=<folder in the bundle> -P CopyBundleItem.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "CopyBundleItem: ${SRC} is not a folder")
endif()
get_filename_component(name "${SRC}" NAME)
get_filename_component(dest_name "${DEST}" NAME)
if(NOT name STREQUAL dest_name)
  message(FATAL_ERROR "CopyBundleItem: ${DEST} must end in ${name}")
endif()
get_filename_component(parent "${DEST}" DIRECTORY)
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${parent}")
# file(COPY) copies links as links (it follows them only when asked to).
file(COPY "${SRC}" DESTINATION "${parent}" USE_SOURCE_PERMISSIONS)

# Every link of the source must be a link in the copy, with the same target.
file(GLOB_RECURSE links LIST_DIRECTORIES true RELATIVE "${SRC}" "${SRC}/*")
foreach(l IN LISTS links)
  if(IS_SYMLINK "${SRC}/${l}")
    file(READ_SYMLINK "${SRC}/${l}" target)
    if(NOT IS_SYMLINK "${DEST}/${l}")
      message(FATAL_ERROR "CopyBundleItem: ${DEST}/${l} is not a link as ${SRC}/${l} is")
    endif()
    file(READ_SYMLINK "${DEST}/${l}" copied)
    if(NOT copied STREQUAL target)
      message(FATAL_ERROR "CopyBundleItem: ${DEST}/${l} points to ${copied}, not ${target}")
    endif()
  endif()
endforeach()
