#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer,
# and the fuzz targets (clang, bounded runs). Prints one line per stage; the
# compiler's and the tests' output go to log files under build/logs, shown
# (or named) only when something fails. Exit status 1 when any suite failed.
# A configuration's tests, which mostly wait on the line, run while the next
# configuration builds; builds and tests use as many jobs as the machine has
# cores.
#   scripts/test.sh                  all four configurations (what CI runs)
#   scripts/test.sh normal tsan ...  only the ones named
set -uo pipefail
cd "$(dirname "$0")/.."

# The longest test run (ThreadSanitizer's) goes first, beside the next build.
suites=(normal tsan asan-ubsan)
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
jobs=$(nproc)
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

# Builds one configuration; 0 when its tests may run. Its result (for the
# summary) goes to $logs/NAME.result.
build_suite() {
  local name=$1; shift
  local build_log="$logs/$name-build.log" t=$SECONDS
  rm -f "$logs/$name.result"
  if ! { cmake -S . -B "build/$name" -G Ninja "$@" && cmake --build "build/$name" -j "$jobs"; } >"$build_log" 2>&1; then
    stage "$name: build" "FAILED" "$t"
    show_failure "$build_log"
    echo "FAILED to build (log $build_log)" >"$logs/$name.result"
    return 1
  fi
  # The project's own code builds without a warning (a fresh build compiles
  # every file; a later one only what changed).
  local warnings
  warnings=$(grep -c 'warning:' "$build_log")
  if [ "$warnings" -ne 0 ]; then
    stage "$name: build" "FAILED: $warnings compiler warnings" "$t"
    grep -A3 'warning:' "$build_log" | head -40 | sed 's/^/  | /'
    echo "  --- the whole output is in $build_log ---"
    echo "; FAILED: $warnings compiler warnings (log $build_log)" >"$logs/$name.warned"
  else
    stage "$name: build" "done, no warning" "$t"
    rm -f "$logs/$name.warned"
  fi
  return 0
}

# Runs one configuration's tests; prints its stage line (and what failed)
# into $logs/NAME.report when done, and its result into $logs/NAME.result.
test_suite() {
  local name=$1 test_log="$logs/$name-test.log" t=$SECONDS warned=""
  [ -f "$logs/$name.warned" ] && warned=$(cat "$logs/$name.warned")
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
  {
    if [ "$status" -eq 0 ]; then
      stage "$name: tests" "$counts" "$t"
    else
      stage "$name: tests" "FAILED: $counts" "$t"
      # ctest's list of the tests that did not pass names the skipped ones too.
      sed -n '/tests failed out of/,$p' "$test_log" | grep -E '^\s+[0-9]+ - ' | grep -v '(Skipped)$' |
        sed 's/^\s*/    failed: /'
      echo "    the tests' output is in $test_log"
    fi
  } >"$logs/$name.report"
  if [ "$status" -eq 0 ] && [ -z "$warned" ]; then
    echo "passed: $counts" >"$logs/$name.result"
  elif [ "$status" -eq 0 ]; then
    echo "tests passed: $counts$warned" >"$logs/$name.result"
  else
    echo "FAILED: $counts (log $test_log)$warned" >"$logs/$name.result"
  fi
}

# Test runs under way in the background, and the stage lines of those that
# have ended, printed in the order they end.
declare -A testing
show_ended_tests() {
  local name
  for name in "${!testing[@]}"; do
    if ! kill -0 "${testing[$name]}" 2>/dev/null; then
      wait "${testing[$name]}"
      cat "$logs/$name.report"
      unset "testing[$name]"
    fi
  done
}
# (Ctrl-C reaches them as it reaches the build: one process group.)

# The sanitizer builds keep line tables only (-g1): their reports still name
# file and line, and the two builds take about a third less time.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# The configurations that test examples and bindings are the normal one (the
# Java, Pascal and Python tests skip under sanitizers) and the sanitized
# ones for the C and C++ examples; the fuzz build needs neither.
for name in "${suites[@]}"; do
  show_ended_tests
  case "$name" in
    normal) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan-ubsan) args=("${sanitized[@]}" -DKOVRA_SANITIZE=address,undefined -DKOVRA_BUILD_BINDINGS=OFF) ;;
    tsan) args=("${sanitized[@]}" -DKOVRA_SANITIZE=thread -DKOVRA_BUILD_BINDINGS=OFF) ;;
    fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_FUZZERS=ON -DKOVRA_BUILD_EXAMPLES=OFF
                -DKOVRA_BUILD_BINDINGS=OFF) ;;
  esac
  build_suite "$name" "${args[@]}" || continue
  test_suite "$name" &
  testing[$name]=$!
done
while [ ${#testing[@]} -gt 0 ]; do
  show_ended_tests
  [ ${#testing[@]} -eq 0 ] || sleep 1
done

echo "Summary ($(took "$started") in all):"
failed_any=0
for name in "${suites[@]}"; do
  res=$(cat "$logs/$name.result" 2>/dev/null || echo "not run")
  printf '  %-12s %s\n' "$name" "$res"
  [[ $res == passed* ]] || failed_any=1
done
if [ "$failed_any" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "All suites passed."
