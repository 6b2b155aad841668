#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only those missing.
set -euo pipefail
# clang 16 builds everything, with the C++ library g++ brings (libstdc++ 12); its runtimes serve the
# sanitizers and libFuzzer, llvm-16 symbolizes their reports.
pkgs=(clang-16 libclang-rt-16-dev llvm-16 g++ cmake ninja-build ccache pkg-config
      libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev
      libhiredis-dev zlib1g-dev libssl-dev libsqlite3-dev libsqlitecpp-dev libicu-dev
      libgtest-dev libgmock-dev libbenchmark-dev redis-server)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
