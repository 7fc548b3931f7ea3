#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds detection_bench in Release in build/bench (or $KOVRA_BENCH_BUILD_DIR)
# and runs it as root (it makes a private /dev). Arguments go to
# detection_bench: --fast-only leaves out the full scan, which takes about
# ten minutes; --runs N.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${KOVRA_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON \
  -DKOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target detection_bench -j2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO "$build/bin/detection_bench" "$@"
