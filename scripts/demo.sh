#!/usr/bin/env bash
# Builds tonelink and runs its main job on the built-in default.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/host -j"${JOBS:-2}" --target tonelink tonelink_cli
./build/host/cli/tonelink selfcheck
