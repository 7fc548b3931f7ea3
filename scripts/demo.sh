#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The quick-start demo: installs, quietly, only what it lacks of a compiler,
# CMake and Ninja; builds into build/demo and runs the exerciser programs
# against the emulated printer (no printer and no serial port needed).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --demo

echo "=== Building into build/demo (Release) ==="
log=build/demo-build.log
mkdir -p build
if ! { cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF &&
       cmake --build build/demo -j2; } > "$log" 2>&1; then
  cat "$log" >&2
  echo "The build failed; the log above is also in $log." >&2
  exit 1
fi
echo "    done (log in $log)"

exec bash scripts/demo-run.sh build/demo/bin
