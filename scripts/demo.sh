#!/usr/bin/env bash
# Builds the project and runs the demo: the extension loaded into a bot against the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)" dovaraze_runner
# Always the demo: a token or a data folder in the environment belongs to a live bot.
exec build/bin/dovaraze_runner --demo "$@"
