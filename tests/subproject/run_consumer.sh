#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds tests/subproject/consumer with libkovra added through
# add_subdirectory, runs it against virtual_printer, and configures it once
# more through FetchContent.
#
# Environment (set by ctest): SOURCE_DIR WORK_DIR VIRTUAL_PRINTER C_COMPILER
# CXX_COMPILER SANITIZE (empty or the -fsanitize list).
set -euo pipefail
: "${SOURCE_DIR:?}" "${WORK_DIR:?}" "${VIRTUAL_PRINTER:?}"
SANITIZE=${SANITIZE:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
printer_pid=""
cleanup() {
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null || true; fi
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT

# CMake's default generator, as the README's build line uses it.
configure=(-DCMAKE_C_COMPILER="${C_COMPILER:-cc}" -DCMAKE_CXX_COMPILER="${CXX_COMPILER:-c++}"
           -DKOVRA_SOURCE_DIR="$SOURCE_DIR")
if [ -n "$SANITIZE" ]; then
  # libkovra instruments itself; the consumer's own programs link the runtime.
  configure+=(-DKOVRA_SANITIZE="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$SANITIZE")
fi

build=$WORK_DIR/add_subdirectory
cmake -S "$SOURCE_DIR/tests/subproject/consumer" -B "$build" "${configure[@]}" \
  >"$WORK_DIR/configure.log" || { cat "$WORK_DIR/configure.log"; fail "configuring the consumer"; }
[ ! -e "$build/CPackConfig.cmake" ] || fail "the subproject set up CPack for the consumer"
cmake --build "$build" -j2 --target consumer consumer_static >"$WORK_DIR/build.log" ||
  { tail -50 "$WORK_DIR/build.log"; fail "building the consumer"; }

version=$("$build/consumer_static")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "consumer_static printed '$version'"
grep -q "libkovra.so.1 => $build/" <<<"$(ldd "$build/consumer")" ||
  fail "consumer does not load the libkovra.so.1 it built"

run=$WORK_DIR/run
mkdir -p "$run"
(cd "$run" && exec "$VIRTUAL_PRINTER" --link vp.tty --reply 4F4B \
   >printer.out 2>printer.err) &
printer_pid=$!
for _ in $(seq 100); do
  [ -L "$run/vp.tty" ] && break
  sleep 0.05
done
[ -L "$run/vp.tty" ] || { cat "$run/printer.err" >&2; fail "virtual_printer did not start"; }
reply=$(cd "$run" && timeout 60 "$build/consumer" vp.tty HELLO) || fail "consumer failed"
[ "$reply" = 4F4B ] || fail "consumer printed '$reply'"
kill "$printer_pid"
wait "$printer_pid" || true
printer_pid=""

# FetchContent makes the same targets; configuring shows that they resolve.
cmake -S "$SOURCE_DIR/tests/subproject/consumer" -B "$WORK_DIR/FetchContent" "${configure[@]}" \
  -DKOVRA_VIA=FetchContent >"$WORK_DIR/configure.log" ||
  { cat "$WORK_DIR/configure.log"; fail "configuring the consumer through FetchContent"; }
echo "subproject: libkovra $version as a subproject, reply $reply"
