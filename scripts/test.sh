#!/usr/bin/env bash
# Installs dependencies, builds with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test; then builds the thread-sensitive tests with ThreadSanitizer and runs them.
# Ends with ctest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait on peers, child processes and time-outs rather than compute (their CPU time is
# well under half their run time), so ctest runs more of them at once than there are cores.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths below the checkout are hashed relative to it, so another clone reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

# ThreadSanitizer of gcc 12 aborts when mmap randomisation is above 28 bits: run its
# test binaries (listing and tests alike) without address randomisation there.
tsan_launcher=""
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if [ "$rnd_bits" -gt 28 ]; then
  tsan_launcher="setarch;$(uname -m);-R"
fi

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cmake -S . -B build/tsan -G Ninja -DZT_SANITIZE=tsan -DCMAKE_CROSSCOMPILING_EMULATOR="$tsan_launcher"
cmake --build build/tsan -j "$jobs" --target zt_tsan_tests
(cd build/tsan && ctest -L tsan -j "$test_jobs" --output-on-failure)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake -S . -B build/asan -G Ninja -DZT_SANITIZE=asan
cmake --build build/asan -j "$jobs"
cd build/asan
ctest -j "$test_jobs" --output-on-failure
