#!/usr/bin/env bash
# Builds tonelink and runs its main job on a built-in default: the library
# self-check, then the conversion's first stage on the project's own
# demonstration model (test signal -> model response), all in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/host -j"${JOBS:-2}" --target tonelink tonelink_cli
TOOL=./build/host/cli/tonelink
mkdir -p build/demo
$TOOL selfcheck
$TOOL demo-model build/demo/demo.nam
$TOOL testsignal build/demo/testsignal.wav
$TOOL render build/demo/demo.nam build/demo/testsignal.wav build/demo/response.wav
