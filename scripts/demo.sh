#!/usr/bin/env bash
# Builds tonelink and runs its main job on a built-in default: the library
# self-check, then the whole conversion of the project's demonstration model
# (test signal -> model response -> fitted clone record) with its fidelity
# report, all in build/demo; ends with the report page's path (opened in the
# browser where a desktop is present).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
ROOT=$PWD
source scripts/ccache-env.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/host -j"${JOBS:-2}" --target tonelink tonelink_cli
TOOL=./build/host/cli/tonelink
mkdir -p build/demo
$TOOL selfcheck
$TOOL demo-model build/demo/demo.nam
$TOOL testsignal build/demo/testsignal.wav
$TOOL convert build/demo/demo.nam --signal build/demo/testsignal.wav -o build/demo/demo.clo --report build/demo/report
$TOOL report build/demo/report
