#!/usr/bin/env bash
# Builds the project and runs the whole test suite under CTest.
#   scripts/test.sh             the ordinary build (build/)
#   scripts/test.sh --sanitize  the same suite built with AddressSanitizer and UBSan (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  # The benchmarks add nothing under the sanitizers.
  flags=(-DCMAKE_BUILD_TYPE=Debug -DDOVARAZE_SANITIZE=ON -DDOVARAZE_BENCH=OFF)
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# One cache for every checkout: CMakeLists.txt calls ccache so that clones in other folders reuse
# the same entries.
start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 "${flags[@]}" >/dev/null
ninja -C "$build" -j "$jobs"
echo "build ($build) took $(( $(date +%s) - start ))s"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300
