#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer,
# and the fuzz targets (clang, bounded runs). Prints one line per stage; the
# compiler's and the tests' output go to log files under build/logs, shown
# (or named) only when something fails. Exit status 1 when any suite failed.
#   scripts/test.sh                  all four configurations (what CI runs)
#   scripts/test.sh normal tsan ...  only the ones named
set -uo pipefail
cd "$(dirname "$0")/.."

suites=(normal asan-ubsan tsan)
[ -f fuzz/CMakeLists.txt ] && suites+=(fuzz)
if [ $# -gt 0 ]; then
  for name in "$@"; do
    [[ " ${suites[*]} " == *" $name "* ]] || { echo "unknown configuration '$name' (${suites[*]})" >&2; exit 2; }
  done
  suites=("$@")
fi
if [ ${#suites[@]} -eq 4 ]; then
  echo "Building and testing 4 configurations (${suites[*]}): about 20 min from a fresh clone" \
       "on a quiet 2-core machine, longer on a busy one. Logs in build/logs."
else
  echo "Building and testing ${#suites[@]} of the 4 configurations (${suites[*]}): about 3 to 6 min" \
       "each on a quiet 2-core machine, twice that on a busy one. Logs in build/logs."
fi

logs=build/logs
mkdir -p "$logs"
jobs=$(( $(nproc) * 2 ))
declare -A result
started=$SECONDS

# "3 min 05 s" or "42 s"
took() {
  local s=$(( SECONDS - $1 ))
  if [ "$s" -ge 60 ]; then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

# One stage line: "  name ....... text (time)".
stage() {
  printf '  %-22s %s (%s)\n' "$1" "$2" "$(took "$3")"
}

# The last lines of a failed build's log, and where the whole of it is.
show_failure() {
  local log=$1
  echo "  --- last lines of $log ---"
  grep -E 'error|Error|FAILED' "$log" | head -20 | sed 's/^/  | /'
  tail -n 15 "$log" | sed 's/^/  | /'
  echo "  --- the whole output is in $log ---"
}

t=$SECONDS
if scripts/install-deps.sh >"$logs/install-deps.log" 2>&1; then
  stage dependencies "present" "$t"
else
  stage dependencies "FAILED: see $logs/install-deps.log" "$t"
  cat "$logs/install-deps.log"
  exit 1
fi

suite() {
  local name=$1; shift
  local build_log="$logs/$name-build.log" test_log="$logs/$name-test.log" t=$SECONDS
  if ! { cmake -S . -B "build/$name" -G Ninja "$@" && cmake --build "build/$name"; } >"$build_log" 2>&1; then
    stage "$name: build" "FAILED" "$t"
    show_failure "$build_log"
    result[$name]="FAILED to build (log $build_log)"
    return
  fi
  # The project's own code builds without a warning (a fresh build compiles
  # every file; a later one only what changed).
  local warnings
  warnings=$(grep -c 'warning:' "$build_log")
  local warned=""
  if [ "$warnings" -ne 0 ]; then
    stage "$name: build" "FAILED: $warnings compiler warnings" "$t"
    grep -A3 'warning:' "$build_log" | head -40 | sed 's/^/  | /'
    echo "  --- the whole output is in $build_log ---"
    warned="; FAILED: $warnings compiler warnings (log $build_log)"
  else
    stage "$name: build" "done, no warning" "$t"
  fi
  t=$SECONDS
  (cd "build/$name" && ctest --output-on-failure -j "$jobs") >"$test_log" 2>&1
  local status=$?
  # "100% tests passed, 0 tests failed out of 192"
  local total failed skipped summary
  summary=$(grep -E '^[0-9]+% tests passed' "$test_log" | tail -1)
  total=$(sed -n 's/.* out of \([0-9]*\).*/\1/p' <<<"$summary")
  failed=$(sed -n 's/.*passed, \([0-9]*\) tests* failed.*/\1/p' <<<"$summary")
  skipped=$(grep -c '\*\*\*Skipped' "$test_log")
  total=${total:-0} failed=${failed:-0}
  local counts="$((total - failed - skipped)) passed, $failed failed, $skipped skipped of $total"
  if [ "$status" -eq 0 ]; then
    stage "$name: tests" "$counts" "$t"
    result[$name]="passed: $counts$warned"
    [ -z "$warned" ] || result[$name]="tests passed: $counts$warned"
  else
    stage "$name: tests" "FAILED: $counts" "$t"
    # ctest's list of the tests that did not pass names the skipped ones too.
    sed -n '/tests failed out of/,$p' "$test_log" | grep -E '^\s+[0-9]+ - ' | grep -v '(Skipped)$' |
      sed 's/^\s*/    failed: /'
    echo "    the tests' output is in $test_log"
    result[$name]="FAILED: $counts (log $test_log)$warned"
  fi
}

# The sanitizer builds keep line tables only (-g1): their reports still name
# file and line, and the two builds take about a third less time.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

for name in "${suites[@]}"; do
  case "$name" in
    normal) suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan-ubsan) suite asan-ubsan "${sanitized[@]}" -DKOVRA_SANITIZE=address,undefined ;;
    tsan) suite tsan "${sanitized[@]}" -DKOVRA_SANITIZE=thread ;;
    fuzz) suite fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_FUZZERS=ON ;;
  esac
done

echo "Summary ($(took "$started") in all):"
failed_any=0
for name in "${suites[@]}"; do
  printf '  %-12s %s\n' "$name" "${result[$name]}"
  [[ ${result[$name]} == passed* ]] || failed_any=1
done
if [ "$failed_any" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "All suites passed."
