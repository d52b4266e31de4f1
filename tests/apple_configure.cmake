# The project configured for macOS (universal, arm64 + x86_64) without a Mac:
# clang targets Apple, a stand-in SDK folder and dependency prefix stand in for
# the real ones, nothing is compiled. Checks what the generated build would do:
# JUCE's .mm wrappers compiled as Objective-C++, every compile and link for the
# deployment target and both architectures, the dylib's install name, export
# list and static dependencies, AVX2 code for x86_64 only; and that an older
# deployment target is refused. JUCE comes from a folder given as
# TONELINK_JUCE_DIR (a stand-in JUCE 8 tree), every unit of its modules
# compiled. The shell with the UI engine and the Dart program. Also reads the plan of
# scripts/install-macos-deps.sh (its dry run): static archives only, one slice
# per architecture for the deployment target, joined into the prefix the build
# takes them from; and its refusals of bad arguments.
# Run as: cmake -DSOURCE=<source> -DDIR=<work> -DCC=<clang> -DCXX=<clang++>
#   -DNINJA=<ninja> -DINSTALL_NAME_TOOL=<tool> -DLIPO=<llvm-lipo> -P apple_configure.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE}/cmake/Apple.cmake)
file(REMOVE_RECURSE ${DIR})

# Every dependency as archive and dylib: the build must take the archives.
set(deps ${DIR}/deps)
foreach(l lzo2 soxr fftw3f)
  file(WRITE ${deps}/lib/lib${l}.a "")
  file(WRITE ${deps}/lib/lib${l}.dylib "")
endforeach()
foreach(h lzo/lzo1x.h soxr.h fftw3.h)
  file(WRITE ${deps}/include/${h} "")
endforeach()
file(MAKE_DIRECTORY ${DIR}/sdk ${DIR}/bin)
# clang compiles for two architectures at once by running lipo; CMake's Apple
# platform asks sw_vers for the build Mac's version (without one it leaves out
# run paths, as for Mac OS X before 10.5).
file(CREATE_LINK ${LIPO} ${DIR}/bin/lipo SYMBOLIC)
file(WRITE ${DIR}/bin/sw_vers "#!/bin/sh\necho 14.5\n")
file(CHMOD ${DIR}/bin/sw_vers PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(configure_for_apple build)
  set(args -S ${SOURCE} -B ${build} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
    -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_OSX_SYSROOT=${DIR}/sdk "-DCMAKE_OSX_ARCHITECTURES=arm64\;x86_64"
    -DCMAKE_INSTALL_NAME_TOOL=${INSTALL_NAME_TOOL} -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY
    -DTONELINK_MACOS_DEPS=${deps} -DTONELINK_BUILD_TESTS=OFF -DTONELINK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release)
  foreach(lang C CXX OBJCXX)
    if(lang STREQUAL "C")
      set(compiler ${CC})
    else()
      set(compiler ${CXX})
    endif()
    list(APPEND args -DCMAKE_${lang}_COMPILER=${compiler} -DCMAKE_${lang}_COMPILER_TARGET=x86_64-apple-macos)
  endforeach()
  # No compiler launcher: nothing is compiled, and ccache would not know the target.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_C_COMPILER_LAUNCHER --unset=CMAKE_CXX_COMPILER_LAUNCHER
    --unset=CMAKE_OBJC_COMPILER_LAUNCHER --unset=MACOSX_DEPLOYMENT_TARGET "PATH=${DIR}/bin:$ENV{PATH}"
    ${CMAKE_COMMAND} ${args} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

# JUCE from a folder the user gives (as every Mac build does): a stand-in
# JUCE 8 tree with the modules' declarations, files and version macros.
set(juce8 ${DIR}/juce8/modules)
set(decl_juce_core "dependencies:\n  OSXFrameworks: Cocoa Foundation IOKit Security")
set(decl_juce_events "dependencies: juce_core")
set(decl_juce_audio_basics "dependencies: juce_core\n  OSXFrameworks: Accelerate")
set(decl_juce_audio_devices "dependencies: juce_audio_basics, juce_events\n  OSXFrameworks: CoreAudio CoreMIDI AudioToolbox")
set(decl_juce_audio_formats "dependencies: juce_audio_basics\n  OSXFrameworks: CoreAudio CoreMIDI QuartzCore AudioToolbox")
foreach(m juce_core juce_events juce_audio_basics juce_audio_devices juce_audio_formats)
  file(WRITE ${juce8}/${m}/${m}.h "/*\n BEGIN_JUCE_MODULE_DECLARATION\n  ID: ${m}\n  ${decl_${m}}\n END_JUCE_MODULE_DECLARATION\n*/\n")
  file(WRITE ${juce8}/${m}/${m}.cpp "")
  file(WRITE ${juce8}/${m}/${m}.mm "")
endforeach()
file(WRITE ${juce8}/juce_core/juce_core_CompilationTime.cpp "")
file(WRITE ${juce8}/juce_core/system/juce_StandardHeader.h
  "#define JUCE_MAJOR_VERSION      8\n#define JUCE_MINOR_VERSION      0\n#define JUCE_BUILDNUMBER        12\n")
configure_for_apple(${DIR}/build -DTONELINK_JUCE_DIR=${DIR}/juce8)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring for macOS failed:\n${out}")
endif()
file(READ ${DIR}/build/build.ninja ninja)
string(REPLACE ";" "," ninja "${ninja}")  # so that lines can be a CMake list
string(REPLACE "\n" ";" lines "${ninja}")

# JUCE: each module from the given release's .mm, through the Objective-C++
# compiler, and juce_core's second unit; that release's headers and frameworks.
foreach(m juce_core juce_events juce_audio_basics juce_audio_devices juce_audio_formats)
  if(NOT ninja MATCHES "\nbuild [^\n]*/${m}\\.mm\\.o: OBJCXX_COMPILER__tonelink_juce_[^\n]* ${juce8}/${m}/${m}\\.mm")
    fail("TONELINK_JUCE_DIR: ${m}.mm is not compiled from ${juce8}")
  endif()
endforeach()
if(NOT ninja MATCHES "\nbuild [^\n]*/juce_core_CompilationTime\\.cpp\\.o: CXX_COMPILER__tonelink_juce_[^\n]* ${juce8}/juce_core/juce_core_CompilationTime\\.cpp")
  fail("TONELINK_JUCE_DIR: juce_core's second unit is not compiled")
endif()
if(NOT ninja MATCHES "-isystem ${juce8}[ \n]" OR ninja MATCHES "/usr/share/juce")
  fail("TONELINK_JUCE_DIR: the headers are not the given release's alone")
endif()
if(NOT ninja MATCHES "\nbuild libtonelink\\.dylib: [^\n]*(\n  [^\n]*)*-framework Security")
  fail("TONELINK_JUCE_DIR: the frameworks are not read from the given release's declarations")
endif()
if(ninja MATCHES "\nbuild [^\n]*/(juce_[a-z_]+\\.cpp)\\.o:")
  fail("JUCE's ${CMAKE_MATCH_1} is compiled as C++")
endif()

# Every compile and link: the deployment target and both architectures. The
# tool (rules of tonelink_cli) is built for its own, newer target: clang takes
# the last -mmacosx-version-min of a command, FLAGS before LINK_FLAGS.
set(compiles 0)
set(tool_steps 0)
macro(check_block)
  if(NOT block_flags STREQUAL "")
    math(EXPR compiles "${compiles} + 1")
    set(flags " ${block_flags} ")
    set(expected ${TONELINK_MACOS_MINIMUM})
    if(block_rule MATCHES "_tonelink_cli_")
      set(expected ${TONELINK_MACOS_TOOL_MINIMUM})
      math(EXPR tool_steps "${tool_steps} + 1")
    endif()
    string(REGEX MATCHALL " -mmacosx-version-min=[0-9.]+" versions "${flags}")
    list(POP_BACK versions last)
    if(NOT last STREQUAL " -mmacosx-version-min=${expected}")
      fail("built for another macOS than ${expected} (${last}): ${block_rule}")
    endif()
    if(NOT flags MATCHES " -arch arm64 " OR NOT flags MATCHES " -arch x86_64 ")
      fail("not built for both architectures: ${block_rule}")
    endif()
  endif()
endmacro()
set(block_rule "")
set(block_flags "")
foreach(l IN LISTS lines)
  if(l MATCHES "^build [^:]*: ([^ ]+)")
    set(rule "${CMAKE_MATCH_1}")
    check_block()
    set(block_rule "${rule}")
    set(block_flags "")
  elseif(l MATCHES "^  (ARCH_|LINK_)?FLAGS = (.*)$")
    string(APPEND block_flags " ${CMAKE_MATCH_2}")
  endif()
endforeach()
check_block()
if(tool_steps EQUAL 0)
  fail("the tool is not in the build")
endif()
if(compiles EQUAL 0)
  fail("no compile or link flags found in build.ninja")
endif()
if(NOT ninja MATCHES "-DTONELINK_TICKS_TIMERS=1")
  fail("macOS does not default to the library's own timers")
endif()

# The dylib.
string(REGEX MATCH "\nbuild libtonelink\\.dylib: [^\n]*(\n  [^\n]*)*" link "${ninja}")
if(NOT link)
  fail("no libtonelink.dylib in the build")
else()
  string(REGEX MATCH "\n  INSTALLNAME_DIR = ([^\n]*)" _ "${link}")
  set(dir "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\n  SONAME = ([^\n]*)" _ "${link}")
  if(NOT "${dir}${CMAKE_MATCH_1}" STREQUAL "@rpath/libtonelink.dylib" OR NOT link MATCHES "\n  SONAME_FLAG = -install_name\n")
    fail("install name is '${dir}${CMAKE_MATCH_1}', not @rpath/libtonelink.dylib")
  endif()
  if(NOT link MATCHES "-exported_symbols_list -Xlinker ${DIR}/build/generated/tonelink\\.exported_symbols"
     OR NOT EXISTS ${DIR}/build/generated/tonelink.exported_symbols)
    fail("the dylib is not linked with the generated export list")
  endif()
  foreach(l lzo2 soxr fftw3f)
    if(NOT link MATCHES " ${deps}/lib/lib${l}\\.a " OR link MATCHES "lib${l}\\.dylib| -l${l} ")
      fail("lib${l} is not linked as ${deps}/lib/lib${l}.a alone")
    endif()
  endforeach()
  if(NOT link MATCHES " -framework [A-Za-z]+ ")
    fail("no framework on the dylib's link")
  endif()
endif()

# The AVX2 kernels: x86_64's compile only.
string(REGEX MATCH "\nbuild [^\n]*/kernels_avx2\\.cpp\\.o: [^\n]*(\n  [^\n]*)*" avx2 "${ninja}")
string(REGEX MATCH "\nbuild [^\n]*/kernels\\.cpp\\.o: [^\n]*(\n  [^\n]*)*" kernels "${ninja}")
if(NOT avx2 MATCHES "-Xarch_x86_64 -mavx2" OR avx2 MATCHES "[^4] -mavx2")
  fail("AVX2 flags are not for x86_64 alone")
endif()
if(NOT kernels MATCHES "-Xarch_x86_64 -DNAM_HAVE_AVX2_KERNELS=1" OR kernels MATCHES "[^4] -DNAM_HAVE_AVX2_KERNELS")
  fail("the AVX2 kernels are not chosen for x86_64 alone")
endif()

# The application shell, for the same Mac, around a stand-in library, with
# the UI engine and the Dart program (stand-ins): both copied into Frameworks
# with their links kept. The engine without the program is refused.
file(WRITE ${DIR}/libtonelink.dylib "")
file(MAKE_DIRECTORY ${DIR}/engine/FlutterMacOS.framework ${DIR}/ui/App.framework/Resources/flutter_assets)
set(args -S ${SOURCE}/app/macos -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
  -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_OSX_SYSROOT=${DIR}/sdk "-DCMAKE_OSX_ARCHITECTURES=arm64\;x86_64"
  -DCMAKE_INSTALL_NAME_TOOL=${INSTALL_NAME_TOOL} -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY
  -DCMAKE_C_COMPILER=${CC} -DCMAKE_C_COMPILER_TARGET=x86_64-apple-macos
  -DCMAKE_OBJC_COMPILER=${CC} -DCMAKE_OBJC_COMPILER_TARGET=x86_64-apple-macos
  -DIBTOOL=${INSTALL_NAME_TOOL} -DTONELINK_LIBRARY=${DIR}/libtonelink.dylib -DCMAKE_BUILD_TYPE=Release
  -DFLUTTER_MACOS_FRAMEWORK_DIR=${DIR}/engine)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_C_COMPILER_LAUNCHER --unset=CMAKE_OBJC_COMPILER_LAUNCHER
  --unset=MACOSX_DEPLOYMENT_TARGET "PATH=${DIR}/bin:$ENV{PATH}" ${CMAKE_COMMAND} ${args} -B ${DIR}/app
  -DFLUTTER_APP_FRAMEWORK=${DIR}/ui/App.framework
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the application for macOS failed:\n${out}${err}")
endif()
file(READ ${DIR}/app/build.ninja app)
string(REGEX MATCH "\nbuild firmware_updater\.app/Contents/MacOS/firmware_updater: [^\n]*(\n  [^\n]*)*" app_link "${app}")
if(NOT app_link MATCHES "-mmacosx-version-min=${TONELINK_MACOS_MINIMUM}\n" OR NOT app_link MATCHES "-arch arm64 -arch x86_64")
  fail("the application is not linked for ${TONELINK_MACOS_MINIMUM} and both architectures")
endif()
if(NOT app_link MATCHES "-Wl,-rpath,@executable_path/\\.\\./Frameworks" OR NOT app_link MATCHES " ${DIR}/libtonelink\\.dylib")
  fail("the application does not load libtonelink through its bundle's Frameworks folder")
endif()
file(READ ${DIR}/app/firmware_updater-Info.plist plist)
if(NOT plist MATCHES "<key>LSMinimumSystemVersion</key>[ \t\n]*<string>${TONELINK_MACOS_MINIMUM}</string>")
  fail("Info.plist's LSMinimumSystemVersion is not ${TONELINK_MACOS_MINIMUM}")
endif()
foreach(item "${DIR}/engine/FlutterMacOS.framework -DDEST=[^ ]*/Contents/Frameworks/FlutterMacOS.framework"
             "${DIR}/ui/App.framework -DDEST=[^ ]*/Contents/Frameworks/App.framework")
  if(NOT app MATCHES "-DSRC=${item} -P ${SOURCE}/app/macos/cmake/CopyBundleItem.cmake")
    fail("the bundle does not get ${item} through CopyBundleItem.cmake")
  endif()
endforeach()
if(app MATCHES "copy_directory")
  fail("the bundle copies a folder with copy_directory, which follows links")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MACOSX_DEPLOYMENT_TARGET "PATH=${DIR}/bin:$ENV{PATH}"
  ${CMAKE_COMMAND} ${args} -B ${DIR}/app-no-program RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "FLUTTER_APP_FRAMEWORK must name")
  fail("the UI engine without the Dart program was not refused (status ${rc})")
endif()

# An older deployment target stops the configuration.
configure_for_apple(${DIR}/old -DCMAKE_OSX_DEPLOYMENT_TARGET=10.13)
string(REGEX REPLACE "[ \t\n]+" " " out "${out}")
if(rc EQUAL 0 OR NOT out MATCHES "10.13 is below ${TONELINK_MACOS_MINIMUM}")
  fail("a 10.13 deployment target was not refused (status ${rc})")
endif()

# install-macos-deps.sh's plan: what it would build on a Mac, and what it refuses.
function(deps_plan)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MACOSX_DEPLOYMENT_TARGET ${ARGN}
    bash ${SOURCE}/scripts/install-macos-deps.sh --dry-run ${DIR}/plan-deps
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()
deps_plan()
if(NOT rc EQUAL 0)
  fail("install-macos-deps.sh --dry-run failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" plan "${out}")
foreach(arch arm64 x86_64)
  foreach(lib lzo soxr fftw)
    set(line "")
    foreach(l IN LISTS plan)
      if(l MATCHES "^cmake -S [^ ]*/src/${lib} -B [^ ]*/build/${arch}/${lib} ")
        set(line " ${l} ")
      endif()
    endforeach()
    if(line STREQUAL "")
      fail("install-macos-deps.sh does not build ${lib} for ${arch}")
      continue()
    endif()
    foreach(o -DBUILD_SHARED_LIBS=OFF -DCMAKE_OSX_ARCHITECTURES=${arch}
              -DCMAKE_OSX_DEPLOYMENT_TARGET=${TONELINK_MACOS_MINIMUM} -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
      if(NOT line MATCHES " ${o} ")
        fail("install-macos-deps.sh builds ${lib} for ${arch} without ${o}")
      endif()
    endforeach()
    if(lib STREQUAL "lzo" AND NOT line MATCHES " -DENABLE_SHARED=OFF ")
      fail("install-macos-deps.sh builds a shared liblzo2 beside the archive")
    endif()
    if(lib STREQUAL "fftw" AND (line MATCHES " -DENABLE_AVX=ON ") AND NOT arch STREQUAL "x86_64")
      fail("install-macos-deps.sh asks for x86 SIMD in the ${arch} FFTW")
    endif()
  endforeach()
endforeach()
# The archives the build takes (tonelink_find_static_library): every slice joined.
foreach(l lzo2 soxr fftw3f)
  if(NOT out MATCHES "\nlipo -create [^ \n]*/arm64/lib/lib${l}\\.a [^ \n]*/x86_64/lib/lib${l}\\.a -output ${DIR}/plan-deps/lib/lib${l}\\.a\n")
    fail("install-macos-deps.sh does not join both slices of lib${l}.a into the prefix's lib folder")
  endif()
endforeach()
if(out MATCHES "\\.dylib")
  fail("install-macos-deps.sh's plan names a dylib")
endif()
# A newer target and one architecture are taken; bad arguments are refused.
deps_plan(MACOS_DEPLOYMENT_TARGET=11.0 MACOS_ARCHS=x86_64)
if(NOT rc EQUAL 0 OR NOT out MATCHES "-DCMAKE_OSX_DEPLOYMENT_TARGET=11\\.0 " OR out MATCHES "arm64"
   OR NOT out MATCHES "\nlipo -create [^ \n]*/x86_64/lib/liblzo2\\.a -output ")
  fail("install-macos-deps.sh with MACOS_DEPLOYMENT_TARGET=11.0 MACOS_ARCHS=x86_64 (${rc}): ${out}${err}")
endif()
foreach(bad "MACOS_DEPLOYMENT_TARGET=10.13" "MACOS_DEPLOYMENT_TARGET=10.9" "MACOS_DEPLOYMENT_TARGET=latest"
            "MACOS_ARCHS=ppc")
  deps_plan(${bad})
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "")
    fail("install-macos-deps.sh took ${bad} (status ${rc})")
  endif()
endforeach()
foreach(args "--jobs=4" "one;two")
  execute_process(COMMAND bash ${SOURCE}/scripts/install-macos-deps.sh --dry-run ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "usage:")
    fail("install-macos-deps.sh took the arguments '${args}' (status ${rc})")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "macOS configuration:${failures}")
endif()
