#!/usr/bin/env bash
# Installs dependencies, builds the system (optimised) and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"

echo "== smoke check: library tests of the release build"
(cd build/release && ctest -L smoke --output-on-failure)
