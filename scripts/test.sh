#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer,
# and the fuzz targets (clang, bounded runs).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

jobs=$(( $(nproc) * 2 ))
failed=()

suite() {
  local name=$1; shift
  echo "=== ${name} ==="
  if cmake -S . -B "build/${name}" -G Ninja "$@" >/dev/null &&
     cmake --build "build/${name}"; then
    (cd "build/${name}" && ctest --output-on-failure -j "${jobs}") || failed+=("${name}")
  else
    failed+=("${name} (build)")
  fi
}

suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite asan-ubsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=address,undefined
suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=thread
if [ -f fuzz/CMakeLists.txt ]; then
  suite fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_FUZZERS=ON
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All suites passed."
