#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: a normal build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer,
# and the fuzz targets (clang, bounded runs), each one a preset of
# CMakePresets.json (which says what each configuration is). Prints one line
# per stage; the compiler's and the tests' output go to log files under
# build/logs, shown (or named) only when something fails. Exit status 1 when
# any suite failed. A configuration's tests, which mostly wait on the line,
# run while the next configuration builds.
#   scripts/test.sh                  all four configurations (what CI runs)
#   scripts/test.sh normal tsan ...  only the ones named (release too, which
#                                    the full run leaves out)
#   scripts/test.sh --no-deps ...    or KOVRA_SKIP_DEPS=1: on a machine known
#                                    to have everything, skips the check and
#                                    installation of Debian packages
#                                    (scripts/install-deps.sh)
set -uo pipefail
cd "$(dirname "$0")/.."

skip_deps=${KOVRA_SKIP_DEPS:-0}
names=()
for arg in "$@"; do
  if [ "$arg" = --no-deps ]; then skip_deps=1; else names+=("$arg"); fi
done
# The longest test run (ThreadSanitizer's) goes first, beside the next build.
suites=(normal tsan asan-ubsan)
[ -f fuzz/CMakeLists.txt ] && suites+=(fuzz)
known="${suites[*]} release"
if [ ${#names[@]} -gt 0 ]; then
  for name in "${names[@]}"; do
    [[ " $known " == *" $name "* ]] || { echo "unknown configuration '$name' ($known)" >&2; exit 2; }
  done
  suites=("${names[@]}")
fi
if [ ${#suites[@]} -eq 4 ]; then
  echo "Building and testing 4 configurations (${suites[*]}): about 10 to 20 min from a fresh" \
       "clone on a quiet 2-core machine, longer on a busy one. Logs in build/logs."
else
  of="of the 4 configurations"
  [[ " ${suites[*]} " == *" release "* ]] && of="configurations"
  echo "Building and testing ${#suites[@]} $of (${suites[*]}): about 2 to 5 min" \
       "each on a quiet 2-core machine, twice that on a busy one. Logs in build/logs."
fi

logs=build/logs
mkdir -p "$logs"
# The jobs follow the cores. The tests mostly sleep on the line's waits: 6 at
# a time on 6 cores, the normal and the ThreadSanitizer configuration's tests
# kept about half a core busy (their user and system time over the run's).
# So ctest runs twice as many tests as there are cores, which keeps about a
# sixth of the cores busy, and a build beside a test run leaves that sixth to
# it (nothing below 6 cores, where that would leave a core idle).
cores=$(nproc)
test_jobs=$((2 * cores))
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
if [ "$skip_deps" = 1 ]; then
  stage dependencies "not checked (KOVRA_SKIP_DEPS=1 or --no-deps)" "$t"
elif scripts/install-deps.sh >"$logs/install-deps.log" 2>&1; then
  # install-deps.sh names what it installs: "Installing from Debian: a b (apt's output in ...)".
  installed=$(sed -n 's/^Installing from Debian: \(.*\) (apt.s output in .*$/\1/p' "$logs/install-deps.log")
  stage dependencies "${installed:+installed: }${installed:-present}" "$t"
else
  stage dependencies "FAILED: see $logs/install-deps.log" "$t"
  cat "$logs/install-deps.log"
  exit 1
fi

# Builds one configuration (its preset, into build/NAME) with JOBS jobs; 0
# when its tests may run. Its result (for the summary) goes to $logs/NAME.result.
build_suite() {
  local name=$1 build_jobs=$2
  local build_log="$logs/$name-build.log" t=$SECONDS
  rm -f "$logs/$name.result"
  if ! { cmake --preset "$name" &&
         cmake --build --preset "$name" -j "$build_jobs"; } >"$build_log" 2>&1; then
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

# What ctest's JUnit file says. "counts": "passed failed skipped total",
# then one line per failed test. A test that did not run for another reason
# than a skip (no executable, a failed fixture) failed, as ctest counts it;
# disabled tests count nowhere. "tails": the last lines of what each failed
# test printed (at most five tests), so that a log of the test command
# alone, as CI keeps it, tells why.
junit_read() {
  python3 - "$1" "$2" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError):
    cases = []
if sys.argv[2] == "counts":
    passed, skipped, failed = 0, 0, []
    for case in cases:
        status, skip = case.get("status"), case.find("skipped")
        reason = skip.get("message", "") if skip is not None else ""
        if status == "run":
            passed += 1
        elif status == "disabled":
            continue
        elif status == "notrun" and reason.startswith("SKIP_"):
            skipped += 1
        else:
            failed.append(case.get("name") + (f" ({reason})" if status == "notrun" else ""))
    print(passed, len(failed), skipped, passed + len(failed) + skipped)
    print("\n".join(failed))
else:
    failed = [c for c in cases if c.get("status") == "fail"]
    for case in failed[:5]:
        out = case.find("system-out")
        lines = (out.text or "").rstrip().splitlines() if out is not None else []
        print(f"    --- the last lines of {case.get('name')} ---")
        for line in lines[-25:]:
            print(f"    | {line}")
    if len(failed) > 5:
        print(f"    ({len(failed) - 5} more failed; their output is in the log)")
PY
}

# Runs one configuration's tests; prints its stage line (and what failed)
# into $logs/NAME.report when done, and its result into $logs/NAME.result.
test_suite() {
  local name=$1 test_log="$logs/$name-test.log" t=$SECONDS warned=""
  [ -f "$logs/$name.warned" ] && warned=$(cat "$logs/$name.warned")
  local junit="$PWD/$logs/$name-tests.xml"
  rm -f "$junit"
  ctest --preset "$name" -j "$test_jobs" --output-junit "$junit" >"$test_log" 2>&1
  local status=$?
  # "passed failed skipped total", then the names of the failed tests.
  local results counts passed failed skipped total
  results=$(junit_read "$junit" counts)
  read -r passed failed skipped total <<<"$(head -1 <<<"$results")"
  counts="$passed passed, $failed failed, $skipped skipped of $total"
  {
    if [ "$status" -eq 0 ]; then
      stage "$name: tests" "$counts" "$t"
    else
      stage "$name: tests" "FAILED: $counts" "$t"
      tail -n +2 <<<"$results" | sed 's/^/    failed: /'
      junit_read "$junit" tails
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
declare -A testing=()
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

for name in "${suites[@]}"; do
  show_ended_tests
  build_jobs=$cores
  [ ${#testing[@]} -eq 0 ] || build_jobs=$((cores - cores / 6))
  build_suite "$name" "$build_jobs" || continue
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
