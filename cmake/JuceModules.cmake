# The five headless JUCE modules, compiled from Debian's module sources (on a
# Mac, a JUCE release's modules folder given as JUCE_MODULES_DIR) into
# one static archive with hidden visibility so no JUCE symbol leaves the
# shared library.
set(JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "Folder holding the JUCE module sources")
# A JUCE release folder (a clone or an unpacked release of 7.0.5 or later 7.x,
# or 8.x): its modules replace JUCE_MODULES_DIR's. For Xcode 16, which builds
# JUCE 8 only.
set(TONELINK_JUCE_DIR "" CACHE PATH "JUCE release folder whose modules/ the build takes (7.0.5+ or 8.x)")
if(TONELINK_JUCE_DIR)
  set(JUCE_MODULES_DIR "${TONELINK_JUCE_DIR}/modules")
endif()
if(NOT EXISTS "${JUCE_MODULES_DIR}/juce_core/juce_core.cpp")
  message(FATAL_ERROR "JUCE modules not found in ${JUCE_MODULES_DIR} (install juce-modules-source-data)")
endif()
tonelink_juce_version(TONELINK_JUCE_VERSION "${JUCE_MODULES_DIR}")
tonelink_juce_check(${TONELINK_JUCE_VERSION} "${CMAKE_CXX_COMPILER_ID}" "${CMAKE_CXX_COMPILER_VERSION}")
message(STATUS "JUCE ${TONELINK_JUCE_VERSION} from ${JUCE_MODULES_DIR}")

set(TONELINK_JUCE_MODULES juce_core juce_events juce_audio_basics juce_audio_devices juce_audio_formats)
# TONELINK_JUCE_ARCHIVE: link this already built archive of the same modules
# instead of compiling them. The test command's AddressSanitizer build links
# the plain build's one: it checks our code, and JUCE's five modules were the
# largest part of its compile time.
set(TONELINK_JUCE_ARCHIVE "" CACHE FILEPATH "Prebuilt libtonelink_juce archive to link (empty: compile the modules)")
if(TONELINK_JUCE_ARCHIVE)
  if(NOT EXISTS "${TONELINK_JUCE_ARCHIVE}")
    message(FATAL_ERROR "TONELINK_JUCE_ARCHIVE: ${TONELINK_JUCE_ARCHIVE} does not exist")
  endif()
  add_library(tonelink_juce STATIC IMPORTED GLOBAL)
  set_target_properties(tonelink_juce PROPERTIES IMPORTED_LOCATION "${TONELINK_JUCE_ARCHIVE}")
  set(_tl_juce_scope INTERFACE)
else()
  add_library(tonelink_juce STATIC)
  tonelink_juce_module_sources(_tl_juce_sources "${JUCE_MODULES_DIR}" "${APPLE}" ${TONELINK_JUCE_MODULES})
  target_sources(tonelink_juce PRIVATE ${_tl_juce_sources})
  target_compile_options(tonelink_juce PRIVATE -w)
  # Each module is already one translation unit; merged they clash.
  set_target_properties(tonelink_juce PROPERTIES UNITY_BUILD OFF)
  set(_tl_juce_scope PUBLIC)
endif()
foreach(m IN LISTS TONELINK_JUCE_MODULES)
  target_compile_definitions(tonelink_juce ${_tl_juce_scope} JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()
target_include_directories(tonelink_juce SYSTEM ${_tl_juce_scope} "${JUCE_MODULES_DIR}")
target_compile_definitions(tonelink_juce ${_tl_juce_scope}
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=0
  JUCE_USE_CURL=0 JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0 JUCE_WEB_BROWSER=0
  JUCE_USE_MP3AUDIOFORMAT=0 JUCE_USE_LAME_AUDIO_FORMAT=0 JUCE_USE_WINDOWS_MEDIA_FORMAT=0
  JUCE_JACK=0 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_USE_DARK_SPLASH_SCREEN=1
  JUCE_REPORT_APP_USAGE=0 JUCE_CHECK_MEMORY_LEAKS=0)

if(WIN32)
  target_compile_definitions(tonelink_juce ${_tl_juce_scope} _WIN32_WINNT=0x0601 WINVER=0x0601)
  if(NOT TONELINK_JUCE_ARCHIVE)
    target_compile_options(tonelink_juce PRIVATE -Wa,-mbig-obj)
  endif()
  target_link_libraries(tonelink_juce ${_tl_juce_scope} z uuid wsock32 wininet version ole32 ws2_32
    oleaut32 imm32 comdlg32 shlwapi rpcrt4 winmm)
elseif(APPLE)
  # The .mm wrappers are Objective-C++ (OBJCXX is enabled on Apple only).
  tonelink_juce_frameworks(_tl_juce_frameworks "${JUCE_MODULES_DIR}" ${TONELINK_JUCE_MODULES})
  target_link_libraries(tonelink_juce ${_tl_juce_scope} ${_tl_juce_frameworks})
else()
  find_package(ALSA REQUIRED)
  find_package(ZLIB REQUIRED)
  target_link_libraries(tonelink_juce ${_tl_juce_scope} ALSA::ALSA ZLIB::ZLIB ${CMAKE_DL_LIBS} rt Threads::Threads)
endif()
