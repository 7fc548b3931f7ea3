#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# 10,000 configure/teardown cycles (each with one command and its reply)
# against the emulated printer, then as many bare cycles; prints
# descriptors, threads, VmRSS and VmHWM at the start and the end.
# Usage: tests/soak/cycle_resources.sh [BUILD_DIR] [CYCLES]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${root}/build/normal}"
cycles="${2:-10000}"
if [ ! -x "${build}/bin/cycle_resources" ]; then
  cmake -S "${root}" -B "${build}" -G Ninja >/dev/null
  cmake --build "${build}" --target cycle_resources
fi
status=0
echo "== with an exchange per cycle"
"${build}/bin/cycle_resources" "${cycles}" || status=1
echo "== configure/teardown only"
"${build}/bin/cycle_resources" "${cycles}" --bare || status=1
exit ${status}
