#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds link_bench in Release in build/bench (or $KOVRA_BENCH_BUILD_DIR) and runs it. Arguments go to
# link_bench (see --help). libmodbus is installed from Debian when missing;
# only the benchmark needs it.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! pkg-config --exists libmodbus 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends libmodbus-dev pkg-config
fi

build="${KOVRA_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON \
  -DKOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target link_bench -j2
"$build/bin/link_bench" "$@"
