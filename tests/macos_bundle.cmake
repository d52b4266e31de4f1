# The real-engine application bundle as far as Linux can check it: frameworks
# copied into the bundle with their links kept (app/macos/cmake/CopyBundleItem.cmake),
# and scripts/sign-macos-app.sh's plan (its dry run) and argument checks.
# Run as: cmake -DSOURCE=<source> -DDIR=<work> -P macos_bundle.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DIR})
set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

# A versioned framework as the UI build makes them: binary and resources in
# Versions/A, Current and the top-level entries as links.
function(make_framework root name)
  set(fw ${root}/${name}.framework)
  file(WRITE ${fw}/Versions/A/${name} "binary")
  file(WRITE ${fw}/Versions/A/Resources/Info.plist "plist")
  file(CREATE_LINK A ${fw}/Versions/Current SYMBOLIC)
  file(CREATE_LINK Versions/Current/${name} ${fw}/${name} SYMBOLIC)
  file(CREATE_LINK Versions/Current/Resources ${fw}/Resources SYMBOLIC)
endfunction()
make_framework(${DIR}/engine FlutterMacOS)
make_framework(${DIR}/ui App)
file(WRITE ${DIR}/ui/App.framework/Versions/A/Resources/flutter_assets/kernel_blob.bin "dart")

set(copy ${SOURCE}/app/macos/cmake/CopyBundleItem.cmake)
set(app ${DIR}/firmware_updater.app)
file(WRITE ${app}/Contents/MacOS/firmware_updater "exe")
file(WRITE ${app}/Contents/Frameworks/libtonelink.dylib "lib")
file(WRITE ${app}/Contents/Frameworks/App.framework/stale "from an older build")
foreach(fw engine/FlutterMacOS ui/App)
  get_filename_component(name ${fw} NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${DIR}/${fw}.framework
    -DDEST=${app}/Contents/Frameworks/${name}.framework -P ${copy} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("copying ${name}.framework failed: ${err}")
  endif()
  set(dest ${app}/Contents/Frameworks/${name}.framework)
  foreach(link "Versions/Current|A" "${name}|Versions/Current/${name}" "Resources|Versions/Current/Resources")
    string(REPLACE "|" ";" link "${link}")
    list(GET link 0 path)
    list(GET link 1 target)
    if(NOT IS_SYMLINK ${dest}/${path})
      fail("${name}.framework/${path} is not a link in the bundle")
    else()
      file(READ_SYMLINK ${dest}/${path} got)
      if(NOT got STREQUAL target)
        fail("${name}.framework/${path} points to ${got}, not ${target}")
      endif()
    endif()
  endforeach()
endforeach()
if(NOT EXISTS ${app}/Contents/Frameworks/App.framework/Resources/flutter_assets/kernel_blob.bin)
  fail("the Dart program's flutter_assets are not reachable in Frameworks/App.framework/Resources")
endif()
if(EXISTS ${app}/Contents/Frameworks/App.framework/stale)
  fail("an older copy's files stay in the bundle")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${DIR}/ui/App.framework -DDEST=${DIR}/elsewhere/Other.framework -P ${copy}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t\n]+" " " err "${err}")  # CMake wraps long messages
if(rc EQUAL 0 OR NOT err MATCHES "must end in App.framework")
  fail("a copy under another name was not refused (status ${rc})")
endif()

# sign APP ARGS...: the script's dry run; rc, out, err in the caller.
set(sign ${SOURCE}/scripts/sign-macos-app.sh)
macro(sign)
  execute_process(COMMAND bash ${sign} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endmacro()

file(WRITE ${DIR}/app.entitlements "<plist/>")
set(id "Developer ID Application: Tonelink (TEAM123456)")
sign(--dry-run --identity ${id} --entitlements ${DIR}/app.entitlements --notarize tl-notary ${app})
if(NOT rc EQUAL 0)
  fail("sign-macos-app.sh --dry-run failed (${rc}): ${err}")
endif()
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" plan "${out}")
set(signed "")
foreach(line IN LISTS plan)
  if(line MATCHES "^codesign --force ")
    string(FIND "${line}" " --sign ${id} " with_id)
    if(NOT line MATCHES " --options runtime " OR NOT line MATCHES " --timestamp " OR with_id EQUAL -1)
      fail("not signed with the identity, the hardened runtime and a timestamp: ${line}")
    endif()
    if(line MATCHES " --deep")
      fail("signed with --deep: ${line}")
    endif()
    string(REGEX REPLACE "^.* " "" what "${line}")
    string(REPLACE "${app}" "APP" what "${what}")
    list(APPEND signed "${what}")
    if(line MATCHES "--entitlements" AND NOT what STREQUAL "APP")
      fail("entitlements given to nested code: ${line}")
    endif()
    if(what STREQUAL "APP" AND NOT line MATCHES " --entitlements ${DIR}/app\\.entitlements ")
      fail("the application is signed without the entitlements given")
    endif()
  endif()
endforeach()
# Nested code first (each framework in its version folder), the application last.
if(NOT signed STREQUAL "APP/Contents/Frameworks/libtonelink.dylib;APP/Contents/Frameworks/App.framework/Versions/A;APP/Contents/Frameworks/FlutterMacOS.framework/Versions/A;APP")
  fail("signing order: ${signed}")
endif()
if(NOT out MATCHES "\ncodesign --verify --strict --deep [^\n]*${app}\nditto -c -k --keepParent ${app} ${DIR}/firmware_updater\\.zip\nxcrun notarytool submit ${DIR}/firmware_updater\\.zip --keychain-profile tl-notary --wait\nxcrun stapler staple ${app}\n")
  fail("verification and notarisation steps missing or out of order:\n${out}")
endif()
# Ad hoc (local runs): no timestamp; nothing notarised unless asked.
sign(--dry-run --identity - ${app}/)
if(NOT rc EQUAL 0 OR out MATCHES "--timestamp|notarytool|--entitlements" OR NOT out MATCHES "--sign - ")
  fail("an ad hoc signature (${rc}): ${out}${err}")
endif()

# Refused arguments (status 2, nothing run).
file(MAKE_DIRECTORY ${DIR}/plain)
set(refused
  "--dry-run|${app}"                                                 # no identity
  "--dry-run|--identity|${id}"                                       # no application
  "--dry-run|--identity|${id}|${app}|${app}"                         # two
  "--dry-run|--identity|${id}|--sign-all|${app}"                     # unknown option
  "--dry-run|--identity|${id}|${DIR}/plain"                          # not a bundle
  "--dry-run|--identity|${id}|--entitlements|${DIR}/none.plist|${app}"
  "--dry-run|--identity|-|--notarize|tl-notary|${app}"               # ad hoc cannot be notarised
  "--dry-run|--identity|${id}|--notarize")
foreach(args IN LISTS refused)
  string(REPLACE "|" ";" args "${args}")
  sign(${args})
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "")
    fail("sign-macos-app.sh took '${args}' (status ${rc}): ${out}")
  endif()
endforeach()

# A framework copied following its links (cmake -E copy_directory) is refused
# before anything is signed.
set(bad ${DIR}/bad.app)
file(WRITE ${bad}/Contents/MacOS/firmware_updater "exe")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_directory ${DIR}/engine/FlutterMacOS.framework
  ${bad}/Contents/Frameworks/FlutterMacOS.framework)
sign(--dry-run --identity ${id} ${bad})
if(rc EQUAL 0 OR NOT err MATCHES "Versions/Current is not a link")
  fail("a framework copied following its links was signed (status ${rc})")
endif()

if(failures)
  message(FATAL_ERROR "macOS bundle:${failures}")
endif()
