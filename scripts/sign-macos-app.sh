#!/usr/bin/env bash
# Signs firmware_updater.app for distribution outside the App Store: every
# nested library and framework first, then the application, each with the
# hardened runtime and a secure timestamp; then, with --notarize, sends it to
# Apple's notary service, waits for the verdict and staples the ticket.
#
# Usage: scripts/sign-macos-app.sh [--dry-run] --identity IDENTITY
#          [--entitlements FILE] [--notarize PROFILE] APP
#   --identity      a "Developer ID Application: ..." certificate in the keychain
#                   (or its SHA-1); "-" signs ad hoc (local runs only, not notarisable)
#   --entitlements  a plist for the application only. None is needed: CoreMIDI,
#                   audio output and files the user names work under the hardened
#                   runtime without one, and the app is not sandboxed. A debug
#                   build of the UI (JIT) would need com.apple.security.cs.allow-jit;
#                   release builds run ahead-of-time code and are what is notarised.
#   --notarize      a notarytool keychain profile, made once with
#                   xcrun notarytool store-credentials PROFILE --apple-id ... --team-id ...
#   --dry-run       prints the commands instead of running them (any host)
# Needs Xcode's command-line tools (codesign, xcrun notarytool, stapler), ditto, spctl.
# Written for macOS's own bash 3.2.
set -euo pipefail

usage() {
  echo "usage: $0 [--dry-run] --identity IDENTITY [--entitlements FILE] [--notarize PROFILE] APP" >&2
  exit 2
}

DRY=0
IDENTITY=""
ENTITLEMENTS=""
PROFILE=""
APP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dry-run) DRY=1 ;;
    --identity) [ $# -ge 2 ] && [ -n "$2" ] || usage; IDENTITY=$2; shift ;;
    --entitlements) [ $# -ge 2 ] && [ -n "$2" ] || usage; ENTITLEMENTS=$2; shift ;;
    --notarize) [ $# -ge 2 ] && [ -n "$2" ] || usage; PROFILE=$2; shift ;;
    -*) usage ;;
    *) [ -z "$APP" ] || usage; APP=$1 ;;
  esac
  shift
done
[ -n "$IDENTITY" ] && [ -n "$APP" ] || usage
APP=${APP%/}
case "$APP" in *.app) ;; *) echo "$APP: not an application bundle (*.app)" >&2; exit 2 ;; esac
[ -d "$APP/Contents/MacOS" ] || { echo "$APP: no Contents/MacOS" >&2; exit 2; }
if [ -n "$ENTITLEMENTS" ] && [ ! -f "$ENTITLEMENTS" ]; then
  echo "$ENTITLEMENTS: no such entitlements file" >&2
  exit 2
fi
if [ -n "$PROFILE" ] && [ "$IDENTITY" = "-" ]; then
  echo "an ad hoc signature cannot be notarised: give a Developer ID identity" >&2
  exit 2
fi

run() {
  if ((DRY)); then echo "$*"; else "$@"; fi
}

# Hardened runtime (--options runtime) and a timestamp are what notarisation
# asks of every piece of code; ad hoc signatures get no timestamp.
SIGN=(codesign --force --options runtime --sign "$IDENTITY")
if [ "$IDENTITY" != "-" ]; then SIGN+=(--timestamp); fi

# Inside out: a container's signature seals the signatures of what it holds,
# so nested code is signed first (never with --deep, which signs everything
# alike and hides what was signed).
FRAMEWORKS="$APP/Contents/Frameworks"
if [ -d "$FRAMEWORKS" ]; then
  for lib in "$FRAMEWORKS"/*.dylib; do
    [ -e "$lib" ] || continue
    run "${SIGN[@]}" "$lib"
  done
  for fw in "$FRAMEWORKS"/*.framework; do
    [ -e "$fw" ] || continue
    # A versioned framework is signed in its current version; the links
    # around it are sealed as links. A Versions/Current that is a folder
    # means the framework was copied following its links: codesign refuses it.
    if [ -L "$fw/Versions/Current" ]; then
      run "${SIGN[@]}" "$fw/Versions/$(readlink "$fw/Versions/Current")"
    elif [ -e "$fw/Versions/Current" ]; then
      echo "$fw: Versions/Current is not a link (copied following links?)" >&2
      exit 1
    else
      run "${SIGN[@]}" "$fw"
    fi
  done
fi
APP_SIGN=("${SIGN[@]}")
if [ -n "$ENTITLEMENTS" ]; then APP_SIGN+=(--entitlements "$ENTITLEMENTS"); fi
run "${APP_SIGN[@]}" "$APP"
run codesign --verify --strict --deep --verbose=2 "$APP"

if [ -n "$PROFILE" ]; then
  ZIP="${APP%.app}.zip"
  # notarytool takes a zip (ditto keeps the bundle's links and metadata).
  run ditto -c -k --keepParent "$APP" "$ZIP"
  run xcrun notarytool submit "$ZIP" --keychain-profile "$PROFILE" --wait
  run xcrun stapler staple "$APP"
  run xcrun stapler validate "$APP"
  run spctl --assess --type execute --verbose=2 "$APP"
  run rm -f "$ZIP"
fi
