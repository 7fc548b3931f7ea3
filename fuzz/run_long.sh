#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target for a longer time than the test command does, each
# over a scratch copy of its seed corpus (the committed seeds are never
# written to), and prints per target the inputs run, the coverage (cov and
# ft from libFuzzer's final stats), the corpus size and the findings.
#
# Usage: fuzz/run_long.sh [SECONDS_PER_TARGET] [PARALLEL]
#   SECONDS_PER_TARGET  default 300
#   PARALLEL            targets fuzzed at once, one process each (default 2,
#                       one per core of a small machine)
# Environment: KOVRA_FUZZ_BUILD (default build/fuzz) is the fuzz build
# directory, configured and built here when missing; KOVRA_FUZZ_SCRATCH
# (default $KOVRA_FUZZ_BUILD/long) receives corpora, logs and crash inputs.
# Exit status 1 when any target found something.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-300}"
parallel="${2:-2}"
build="${KOVRA_FUZZ_BUILD:-${root}/build/fuzz}"
scratch="${KOVRA_FUZZ_SCRATCH:-${build}/long}"

# target:corpus:dictionary:max_len
targets=(
  "frame_decoder_fuzz:frame_decoder:frame.dict:1300"
  "frame_roundtrip_fuzz:frame_roundtrip:frame.dict:1300"
  "frame_receiver_fuzz:frame_receiver:frame.dict:4096"
  "config_files_fuzz:config_files:config.dict:512"
  "byte_line_fuzz:byte_line:byte_line.dict:64"
)

names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
mkdir -p "${build}"
build_log="${build}/run_long-build.log"
echo "building the fuzz targets in ${build} (log ${build_log})"
if ! { cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
         -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_FUZZERS=ON &&
       cmake --build "${build}" --target "${names[@]}"; } >"${build_log}" 2>&1; then
  cat "${build_log}" >&2
  echo "fuzz build failed (log ${build_log})" >&2
  exit 2
fi

run_one() {
  local name=$1 corpus=$2 dict=$3 max_len=$4
  local dir="${scratch}/${name}"
  rm -rf "${dir}"
  mkdir -p "${dir}/corpus" "${dir}/artifacts"
  cp "${root}/fuzz/corpus/${corpus}/"* "${dir}/corpus/" 2>/dev/null
  echo "$(date +%H:%M:%S) ${name}: started, ${seconds} s (log ${dir}/log)"
  local began=${SECONDS}
  "${build}/bin/${name}" -max_total_time="${seconds}" -print_final_stats=1 \
    -dict="${root}/fuzz/dict/${dict}" -max_len="${max_len}" \
    -artifact_prefix="${dir}/artifacts/" "${dir}/corpus" >"${dir}/log" 2>&1
  local status=$?
  echo "${status}" >"${dir}/status"
  local artifacts
  artifacts=$(find "${dir}/artifacts" -type f | wc -l)
  local verdict="nothing found"
  if [ "${status}" != 0 ] || [ "${artifacts}" != 0 ]; then
    verdict="FOUND ${artifacts} input(s), exit ${status}"
  fi
  echo "$(date +%H:%M:%S) ${name}: ended after $((SECONDS - began)) s, ${verdict}"
}

total=$(( (${#targets[@]} + parallel - 1) / parallel * seconds ))
echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${parallel} at a time (about $(( (total + 59) / 60 )) min); scratch in ${scratch}"
running=0
for t in "${targets[@]}"; do
  IFS=: read -r name corpus dict max_len <<<"${t}"
  run_one "${name}" "${corpus}" "${dict}" "${max_len}" &
  running=$((running + 1))
  if [ "${running}" -ge "${parallel}" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

found=0
printf '%-22s %12s %8s %8s %10s %8s  %s\n' target runs cov ft corpus exec/s findings
for t in "${targets[@]}"; do
  IFS=: read -r name _ <<<"${t}"
  dir="${scratch}/${name}"
  log="${dir}/log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "${log}" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "${log}" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"${last}")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"${last}")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"${last}")
  artifacts=$(find "${dir}/artifacts" -type f | wc -l)
  status=$(cat "${dir}/status")
  if [ "${status}" != 0 ] || [ "${artifacts}" != 0 ]; then
    findings="${artifacts} input(s) in ${dir}/artifacts (exit ${status}); see ${log}"
    found=1
  else
    findings=none
  fi
  printf '%-22s %12s %8s %8s %10s %8s  %s\n' "${name}" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "${rate:-?}" "${findings}"
done
exit ${found}
